#include "context/application_context.h"

namespace velmo::context {

std::shared_ptr<const ApplicationContext> build_application_context() {
    auto context = std::make_shared<ApplicationContext>();
    context->identifier = "app.velmo.desktop";
    context->product_name = "VELMO";
    context->version = kAppVersion;
    return context;
}

}  // namespace velmo::context
