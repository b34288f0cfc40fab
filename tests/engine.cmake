# tests of engine: added by the owner of this concept
