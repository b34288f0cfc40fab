# platform/drives: sources added by the owner of this concept
