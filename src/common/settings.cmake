# common/settings: sources added by the owner of this concept
