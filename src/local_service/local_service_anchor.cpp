// Anchor so ks_local_service builds before its first sources land.
