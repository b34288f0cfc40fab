# player/logic: sources added by the owner of this concept
