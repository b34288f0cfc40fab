# shell starts and power-off
