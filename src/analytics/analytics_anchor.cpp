// Anchor so ks_analytics builds before its first sources land.
