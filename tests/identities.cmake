# tests of identities: added by the owner of this concept
