// LoadResourceFile / SaveResourceFile and the path check they share.
#include "script/host_internal.h"
