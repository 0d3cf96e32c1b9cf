// Server packages QVT_*, the schema DDL and the demo installation content.
