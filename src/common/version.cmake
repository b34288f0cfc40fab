# common/version: sources added by the owner of this concept
