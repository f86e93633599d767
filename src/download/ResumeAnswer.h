#pragma once

#include "platform/DownloadSession.h"

#include <QByteArray>
#include <QtGlobal>

namespace kelpa {

// What a resumed transfer does with the server's answer to its "Range" + "If-Range" request.
struct ResumeAnswer {
    enum class Action {
        append,              // a 206 for the bytes held, of the stored version: its body follows them
        startAgainFromZero,  // a 206 of another version (If-Range ignored): ask for the whole body anew
        replaceFromZero,     // a 200: the whole body comes, to be written from the first byte
        alreadyComplete,     // a 416 for exactly the bytes held: the file is complete, its page unused
        wrongRange,          // a 206 that does not start at the bytes held
        unexpectedStatus,    // any other answer
    };
    Action action = Action::unexpectedStatus;
    // The body's complete length as the answer gives it (append, replaceFromZero, alreadyComplete);
    // -1 when it is unknown.
    qint64 completeLength = -1;

    friend bool operator==(const ResumeAnswer&, const ResumeAnswer&) = default;
};

// Judges the answer to a resume of `bytesHeld` bytes stored with `storedValidator` (an entity tag or
// a modification date). A pure function of the response head: no file or socket is touched.
ResumeAnswer readResumeAnswer(const StreamResponse& response, qint64 bytesHeld, const QByteArray& storedValidator);

// Whether the answer to a request for bytes [first, end) of a body of `completeLength` bytes is exactly
// that range of the version `validator` names: a 206 whose Content-Range says so and whose validator
// of the same kind is present and equal.
bool isMatchingRange(const StreamResponse& response, qint64 first, qint64 end, qint64 completeLength,
                     const QByteArray& validator);

}  // namespace kelpa
