# tests of the player program (processes, window, control cycle)
