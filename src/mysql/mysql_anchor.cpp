// Anchor so ks_mysql builds before its first sources land.
