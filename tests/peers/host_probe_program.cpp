// Until the program's dispatcher is linked in, the probe answers the two
// start-up commands of the page the way the dispatcher does.
#include "host_probe_commands.h"

namespace velmo::probe {

host::CommandHandler program_command_handler() {
    return [](host::IpcCall call) -> bool {
        if (call.command == "deployment_config") {
            nlohmann::json config = {{"serviceOrigin", deployment::kServiceOrigin},
                                     {"supabaseUrl", deployment::kSupabaseUrl},
                                     {"supabaseAnonKey", deployment::kSupabaseAnonKey}};
            call.reply->resolve(config.dump());
            return true;
        }
        if (call.command == "journey_mode_requested") {
            call.reply->resolve("false");
            return true;
        }
        return false;
    };
}

}  // namespace velmo::probe
