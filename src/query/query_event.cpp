#include "query/query_event.h"
