# tests of shell starts and power-off
