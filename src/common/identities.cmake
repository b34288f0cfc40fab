# common/identities: sources added by the owner of this concept
