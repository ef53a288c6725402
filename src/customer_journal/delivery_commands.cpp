/*
 * Forwards the two delivery commands of the ipc namespace, with their arguments unchanged, to the
 * sealing and opening functions of the velmo namespace.
 */
#include "customer_journal/delivery_commands.h"

#include "customer_journal/sealed_delivery.h"

namespace velmo::customer_journal::ipc {

Result<std::string> seal_customer_delivery(const Json& identity, const Json& value) {
    return velmo::seal_customer_delivery(identity, value);
}

Result<Json> open_customer_delivery(const Json& identity, const std::string& ciphertext) {
    return velmo::open_customer_delivery(identity, ciphertext);
}

}  // namespace velmo::customer_journal::ipc
