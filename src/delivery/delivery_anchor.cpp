// Anchor so ks_delivery builds before its first sources land.
