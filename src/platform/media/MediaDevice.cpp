#include "platform/media/MediaDevice.h"

namespace lumetra::platform {

const char* ToString(NotifyValue value) {
    switch (value) {
        case NotifyValue::Successful:
            return "successful";
        case NotifyValue::Superseded:
            return "superseded";
        case NotifyValue::Aborted:
            return "aborted";
        case NotifyValue::Failure:
            return "failure";
    }
    return "unknown";
}

}  // namespace lumetra::platform
