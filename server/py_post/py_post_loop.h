// The voice-embedding module's processing loop: one blocking thread that serves every query
// in arrival order, each under the interpreter lock for its whole Python part.
#pragma once

#include "server/python/load_service.h"
#include "server/python/py_ref.h"
#include "server/py_post/voice_query.h"
#include "server/runtime/blocking_channel.h"

namespace zorvi::server::py_post {

// Serves queries until every sender is gone. A failed query is logged ("failed to handle
// query") and the next one served. Waits for queries without the lock.
void py_post_loop(BlockingReceiver<VoiceQuery> queries, python::PyService processor);

// Hands the sample to `run_one` without a copy (the query's samples are moved out), takes back
// a float32 array of any shape, records the duration and replies. Throws on a script failure,
// a wrong result, or a request that stopped waiting ("failed to send response: ..."); the
// reply of a failed query is left unsent, for the caller to drop.
void run_voice_embedding(PyObject* processor, VoiceQuery& query);

}  // namespace zorvi::server::py_post
