// Anchor so ks_log builds before its first sources land.
