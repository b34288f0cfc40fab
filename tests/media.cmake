# tests of media: added by the owner of this concept
