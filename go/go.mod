module kestrove.dev/kestrove

go 1.19
