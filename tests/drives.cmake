# tests of drives: added by the owner of this concept
