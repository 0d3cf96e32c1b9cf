// The metadata-driven forms' services to the other subsystems: the list and tree frames, the
// filter dialog and saved filters, counts and sums, the spreadsheet export, the form designer, and
// the data-bound controls and editor pieces the metadata editors share.
#pragma once

#include "actingright.h"
#include "dbcontrols.h"
#include "edittyped.h"
#include "filter.h"
#include "formpreview.h"
#include "formquery.h"
#include "formsmsg.h"
#include "framegrid.h"
#include "frametree.h"
#include "fredfrm.h"
#include "fredlkp.h"
#include "frform.h"
#include "frlodflt.h"
#include "frsavflt.h"
#include "frshamm.h"
#include "gridexport.h"
#include "queryslots.h"
#include "recdelete.h"
