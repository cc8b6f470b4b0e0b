module kspeer

go 1.19
