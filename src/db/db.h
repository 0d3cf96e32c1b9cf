// The database layer: sessions, queries, data sets, dialects, dictionary and server packages.
#pragma once
