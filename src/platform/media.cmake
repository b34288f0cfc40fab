# platform/media: sources added by the owner of this concept
