/*
 * Defines the shared session record and empties it by assigning a default-constructed one.
 */
#include "framework/session.h"

Session S;

void ResetSession() { S = Session{}; }
