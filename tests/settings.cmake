# tests of settings: added by the owner of this concept
