// The task kit in one include: contexts, channels, select, tickers and timers, the shared timer
// service, wait groups and named threads.
#pragma once

#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/select.h"
#include "base/task/thread.h"
#include "base/task/ticker.h"
#include "base/task/timer_service.h"
#include "base/task/wait_group.h"
