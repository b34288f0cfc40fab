# tests of version: added by the owner of this concept
