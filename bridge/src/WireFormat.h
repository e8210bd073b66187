// How the bridge puts bus messages on NATS: the subject a topic travels on, the
// subjects an import pattern subscribes to, the frame that carries one message,
// its MessagePack payload, and the server URLs with their credentials. Pure
// functions, safe from any thread; internal to the bridge library.
#pragma once

#include "MessagePack.h"
#include "ServerUrl.h"
#include "WireFrame.h"
#include "WireSubjects.h"
