#pragma once

#include <Darazad/Ostra/Error.h>
#include <Darazad/Ostra/File.h>
#include <Darazad/Ostra/Function.h>
#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Mutex.h>
#include <Darazad/Ostra/Thread.h>
#include <Darazad/Ostra/Time.h>
#include <Darazad/Ostra/Timer.h>
