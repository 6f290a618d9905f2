// The MES's messages in the factory's JSON envelope (MessageName, Version, TimeStamp, UniqueID,
// Source, Target, RequestID, MessageBody): the route check as ValidateUnitsRequest and its
// Response, and a run's check-out as WorkStarted, UnitsTested and WorkCompleted. Only JSON here;
// the transport is cfx_adapter.cpp.
#pragma once

#include <string>
#include <vector>

#include "station/model/checkin.h"

namespace station {

extern const char *const kCfxVersion;
extern const char *const kCfxValidateRequest;
extern const char *const kCfxValidateResponse;
extern const char *const kCfxWorkStarted;
extern const char *const kCfxUnitsTested;
extern const char *const kCfxWorkCompleted;

// A UUID (lower case, 36 characters) that depends only on `key`: a message's UniqueID is the
// same on every try, so that the MES can drop a repeat.
std::string cfx_uuid_of(const std::string &key);

struct CfxMessage {
    std::string name;       // MessageName
    std::string unique_id;  // UniqueID, also the AMQP message id
    std::string json;       // the whole envelope
};

// The route check of a board. `unique_id` is the request's own (a new one for each try),
// `time` its TimeStamp.
CfxMessage cfx_validate_request(const CheckInRequest &request, const std::string &source,
                                const std::string &target, const std::string &unique_id,
                                const std::string &time);

// A check-out of the run's record (one JSON object, as in the records file): WorkStarted,
// UnitsTested and WorkCompleted, each with a UniqueID derived from the run id and its name, the
// run id as TransactionID, and the record's times. False with the reason for a record that is
// not one.
bool cfx_checkout_messages(const std::string &record, const std::string &source,
                           const std::string &target, std::vector<CfxMessage> *out,
                           std::string *error);

// Reads a ValidateUnitsResponse to the request `request_id`: allow when its Result is Success
// and every validation Passed, deny with the MES's message when one Failed, and unreachable
// (with what was wrong) for an answer of another shape.
CheckInAnswer cfx_read_validate_response(const std::string &json, const std::string &request_id);

}  // namespace station
