/*
 * Close calls Flush and drops the Status it returns.
 */
#include "base/error.h"

mv::base::Status Flush();

void Close() { Flush(); }
