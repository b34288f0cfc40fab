# tests of programs: added by the owner of this concept
