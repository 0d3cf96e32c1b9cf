// The database layer: sessions, queries, data sets, dialects, dictionary and server packages.
#pragma once

#include "dataset.h"
#include "dberror.h"
#include "dialect.h"
#include "dictionary.h"
#include "insertbatch.h"
#include "packages.h"
#include "pool.h"
#include "query.h"
#include "sendahead.h"
#include "session.h"
#include "wholeunit.h"
