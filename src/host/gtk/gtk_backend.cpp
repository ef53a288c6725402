// The window and web-view host over GTK 3 and WebKitGTK 4.1: the window
// "main", the page origin velmo://app served from the embedded asset table,
// the script-message bridge, channels, the close request and the run events.

#include "host/gtk_backend.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "context/application_context.h"
#include "host/asset_protocol.h"
#include "host/gtk/gtk_backend_options.h"
#include "host/page_bridge.h"
#include "host/page_restarts.h"
#include "platform/engine_environment.h"
#include "platform/font_substitutes.h"

namespace velmo::host {

namespace {

constexpr char kMessageHandler[] = "velmo";
constexpr char kPageReceiver[] = "__velmo_ipc__";

// What the window shows in the page's place after its web process ended.
constexpr char kRestoringNote[] =
    "The content of this window stopped. VELMO brings it back as soon as the work it was doing has finished.";
constexpr char kStoppedNote[] =
    "The content of this window stopped working, and VELMO does not load it again this time. "
    "Close VELMO and start it again to bring it back.";

bool is_page_origin_uri(const char* uri) {
    if (uri == nullptr) return false;
    const std::string_view text(uri);
    const std::string origin = context::kPageOrigin;
    if (!text.starts_with(origin)) return false;
    const std::string_view rest = text.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

class GtkBackend final : public Backend, public PageTransport {
public:
    GtkBackend(bool display_ready, GtkBackendOptions options)
        : display_ready_(display_ready), options_(std::move(options)) {}

    void register_updater() override { updater_registered_ = true; }

    void set_command_handler(CommandHandler handler) override { handler_ = std::move(handler); }

    void set_external_link_handler(std::function<void(const std::string& url)> handler) override {
        external_link_handler_ = std::move(handler);
    }

    void set_page_lost_handler(std::function<void()> handler) override { page_lost_handler_ = std::move(handler); }

    std::expected<void, std::string> build(std::shared_ptr<const context::ApplicationContext> context) override;

    int run(RunEventHook hook) override;

    // PageTransport
    void post_to_main(std::function<void()> task) override;
    bool deliver_channel_message(std::uint64_t page_generation, std::uint64_t channel_id,
                                 const std::string& json_text) override;
    std::uint64_t page_generation() const override { return generation_.load(); }
    void request_exit(int code) override;

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer self);
    static gboolean on_delete_event(GtkWidget* window, GdkEvent* event, gpointer self);
    static void on_destroy(GtkWidget* window, gpointer self);

    void exit_requested(std::optional<int> code);
    std::string web_data_folder() const;
    void page_process_ended(WebKitWebProcessTerminationReason reason);
    void load_page_again();
    void show_note(const char* text);
    void show_page();
    void release_detached_view();

    bool display_ready_;
    GtkBackendOptions options_;
    bool updater_registered_ = false;
    CommandHandler handler_;
    std::function<void(const std::string& url)> external_link_handler_;
    std::function<void()> page_lost_handler_;
    std::shared_ptr<const context::ApplicationContext> context_;
    std::shared_ptr<PageBridge> bridge_;
    RunEventHook hook_;

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // The label shown in the page's place; while it shows, the window holds
    // it instead of the view, which this backend then keeps a reference to.
    GtkWidget* note_ = nullptr;
    std::string window_label_;
    std::string start_uri_;
    PageRestarts restarts_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> loop_running_{false};
    std::atomic<bool> quitting_{false};
    int exit_code_ = 0;
};

std::string GtkBackend::web_data_folder() const {
    // The window sets no data folder: the user's local application data
    // folder with the identifier appended as one segment.
    gchar* path = g_build_filename(g_get_user_data_dir(), context_->configuration.identifier.c_str(), nullptr);
    std::string folder(path);
    g_free(path);
    return folder;
}

std::expected<void, std::string> GtkBackend::build(std::shared_ptr<const context::ApplicationContext> context) {
    if (!display_ready_) return std::unexpected(std::string("cannot open the display"));
    if (!context || !context->assets) return std::unexpected(std::string("the application context has no assets"));
    context_ = std::move(context);
    bridge_ = std::make_shared<PageBridge>(context_, *this);
    bridge_->set_command_handler(handler_);

    const context::WindowSettings* settings = nullptr;
    for (const auto& window : context_->configuration.windows) {
        if (window.create) {
            settings = &window;
            break;  // the program has one window
        }
    }
    if (settings == nullptr) return std::unexpected(std::string("the configuration names no window"));
    window_label_ = settings->label;

    // Web view profile: persistent, under the data folder.
    const std::string data_folder = web_data_folder();
    const std::string cache_folder = data_folder + "/cache";
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_folder.c_str(), "base-cache-directory", cache_folder.c_str(), nullptr);
    WebKitWebContext* web_context = nullptr;
#ifdef VELMO_HOST_PROBE
    if (options_.web_memory_limit_mib) {
        // A web process past the limit is ended by the engine at its next
        // check of its memory, every half second here.
        WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_memory_limit(pressure, *options_.web_memory_limit_mib);
        webkit_memory_pressure_settings_set_poll_interval(pressure, 0.5);
        webkit_memory_pressure_settings_set_kill_threshold(pressure, 1.0);
        web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                                      "memory-pressure-settings", pressure, nullptr));
        webkit_memory_pressure_settings_free(pressure);
    }
#endif
    if (web_context == nullptr) web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);

    webkit_web_context_register_uri_scheme(web_context, context::kAppScheme, &GtkBackend::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, context::kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, context::kAppScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                                nullptr)) {
        return std::unexpected(std::string("cannot register the page's message handler"));
    }
    g_signal_connect(content, "script-message-with-reply-received::velmo", G_CALLBACK(&GtkBackend::on_script_message),
                     this);
#ifdef VELMO_HOST_PROBE
    if (options_.probe_script) {
        WebKitUserScript* probe = webkit_user_script_new(
            options_.probe_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, probe);
        webkit_user_script_unref(probe);
    }
#endif

    WebKitSettings* web_settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(web_settings, options_.developer_tools);
    webkit_settings_set_enable_javascript(web_settings, !settings->javascript_disabled);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(web_settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(web_settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, options_.console_to_stdout);
    // The page is forms and text. Left to itself WebKit may composite it on
    // the GPU (or, with no GPU, on a software GL stack), which keeps tens of
    // MiB of GL state in the web process and slows the first paint; drawing
    // without compositing costs this page nothing visible.
    webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (settings->user_agent) webkit_settings_set_user_agent(web_settings, settings->user_agent->c_str());

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                         content, "settings", web_settings, nullptr));
    g_object_unref(web_settings);
    g_object_unref(content);
    g_object_unref(web_context);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkBackend::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkBackend::on_web_process_terminated), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), settings->title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(settings->width),
                                static_cast<int>(settings->height));
    gtk_window_set_resizable(GTK_WINDOW(window_), settings->resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), settings->decorations);
    gtk_window_set_deletable(GTK_WINDOW(window_), settings->closable);
    gtk_window_set_keep_above(GTK_WINDOW(window_), settings->always_on_top);
    gtk_window_set_keep_below(GTK_WINDOW(window_), settings->always_on_bottom);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), settings->skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(window_), settings->focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), settings->focus);
    if (settings->center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    if (context_->window_icon && context_->window_icon->rgba.size() ==
                                     std::size_t{4} * context_->window_icon->width * context_->window_icon->height) {
        const auto& icon = *context_->window_icon;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                     static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                     static_cast<int>(icon.width * 4), nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
        g_object_unref(pixbuf);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkBackend::on_delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkBackend::on_destroy), this);

    if (settings->maximized) gtk_window_maximize(GTK_WINDOW(window_));
    if (settings->fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));

    // The load first: starting the web process is the long pole of start-up,
    // and mapping the window (a few ms here) then runs while it starts.
    start_uri_ = std::string(context::kPageOrigin) + "/" + settings->url;
    webkit_web_view_load_uri(view_, start_uri_.c_str());
    if (settings->visible) gtk_widget_show_all(window_);
    return {};
}

int GtkBackend::run(RunEventHook hook) {
    hook_ = std::move(hook);
    if (quitting_) return exit_code_;
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    return exit_code_;
}

void GtkBackend::post_to_main(std::function<void()> task) {
    auto* boxed = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool GtkBackend::deliver_channel_message(std::uint64_t page_generation, std::uint64_t channel_id,
                                         const std::string& json_text) {
    if (view_ == nullptr || page_generation != generation_.load()) return false;
    // The payload is JSON text, which is a JavaScript expression; U+2028 and
    // U+2029 are escaped by the ASCII-only dump of the caller's value anyway.
    const nlohmann::json payload = nlohmann::json::parse(json_text, nullptr, false);
    if (payload.is_discarded()) return false;
    std::string script = "(function(r){if(r)r.deliver(";
    script += std::to_string(channel_id);
    script += ",";
    script += payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    script += ");})(globalThis.";
    script += kPageReceiver;
    script += ");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return true;
}

void GtkBackend::request_exit(int code) {
    if (!loop_running_.load() && quitting_) {
        // The event loop is gone: end the process here with the code.
        std::fflush(nullptr);
        _exit(code);
    }
    // Queued, never run inside the caller: the run-event hook may itself ask
    // for an exit.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* pair = static_cast<std::pair<GtkBackend*, int>*>(data);
            pair->first->exit_requested(pair->second);
            return G_SOURCE_REMOVE;
        },
        new std::pair<GtkBackend*, int>(this, code),
        [](gpointer data) { delete static_cast<std::pair<GtkBackend*, int>*>(data); });
}

void GtkBackend::exit_requested(std::optional<int> code) {
    if (quitting_) return;
    ExitRequested event{code};
    RunEvent run_event = event;
    if (hook_ && bridge_) {
        hook_(*bridge_->application(), run_event);
    }
    if (std::get<ExitRequested>(run_event).prevented) return;
    exit_code_ = code.value_or(0);
    quitting_ = true;
    release_detached_view();
    if (window_ != nullptr) {
        GtkWidget* window = window_;
        window_ = nullptr;
        view_ = nullptr;
        gtk_widget_destroy(window);
    }
    if (loop_running_) gtk_main_quit();
}

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Only the page origin is served; the IPC origin and any other host of
    // the scheme answer nothing.
    if (!is_page_origin_uri(uri) || webkit_uri_scheme_request_get_web_view(request) != self->view_) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto response = serve_asset(*self->context_, path ? path : "/");
    if (!response) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::vector<std::uint8_t>(std::move(response->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
                                               body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* scheme_response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(scheme_response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(scheme_response, response->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response->headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(scheme_response, headers);
    webkit_uri_scheme_request_finish_with_response(request, scheme_response);
    g_object_unref(scheme_response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean GtkBackend::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    // The caller: the page of the app origin in this window. Navigation is
    // held to that origin, so the page shown is the one that posted.
    context::CallSource source;
    source.window_label = self->window_label_;
    source.from_embedded_assets = self->view_ != nullptr && is_page_origin_uri(webkit_web_view_get_uri(self->view_));

    gchar* text = jsc_value_to_json(value, 0);
    const std::string message = text ? text : "";
    g_free(text);

    JSCContext* js_context = jsc_value_get_context(value);
    g_object_ref(js_context);
    webkit_script_message_reply_ref(reply);
    const std::uint64_t generation = self->generation_.load();
    auto respond = [self, reply, js_context, generation](std::string envelope) {
        if (self->generation_.load() != generation) {
            // The page that asked is gone (replaced, or its process ended):
            // the answer is for nobody.
            webkit_script_message_reply_unref(reply);
            g_object_unref(js_context);
            return;
        }
        JSCValue* answer = jsc_value_new_from_json(js_context, envelope.c_str());
        if (answer != nullptr) {
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
        } else {
            webkit_script_message_reply_return_error_message(reply, "host reply invalid");
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js_context);
    };
    self->bridge_->handle_message(message, source, std::move(respond));
    return TRUE;
}

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // Every frame stays on the app origin: links, form targets,
            // scripted navigations and dropped files or URLs alike.
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            const char* uri = webkit_uri_request_get_uri(request);
            if (is_page_origin_uri(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            // No second window. A link the user activated for a new browsing
            // context goes to the external-link handler, which checks it and
            // opens it in the browser; scripted openings go nowhere.
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            const bool by_user = webkit_navigation_action_is_user_gesture(action) &&
                                 webkit_navigation_action_get_navigation_type(action) ==
                                     WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
            webkit_policy_decision_ignore(decision);
            if (by_user && uri != nullptr && self->external_link_handler_) self->external_link_handler_(uri);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // Documents load only into the main frame: the page has no
            // frames, and a frame's script could otherwise reach the
            // message handler, which cannot tell frames apart.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        default:
            return FALSE;
    }
}

GtkWidget* GtkBackend::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void GtkBackend::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: channels and listeners of the earlier one end.
        self->generation_.fetch_add(1);
        if (self->bridge_) self->bridge_->page_replaced();
    }
}

void GtkBackend::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer self_ptr) {
    static_cast<GtkBackend*>(self_ptr)->page_process_ended(reason);
}

void GtkBackend::page_process_ended(WebKitWebProcessTerminationReason reason) {
    // Ended by the program itself, or by the window going away: nothing to
    // bring back.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || quitting_ || window_ == nullptr || view_ == nullptr) return;
    const char* why =
        reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "passed its memory limit" : "crashed";

    // The page is gone: its channels stop, its listeners and its pending
    // answers go nowhere, and what waited on the user for it is ended.
    const std::uint64_t dead = generation_.fetch_add(1);
    bridge_->page_replaced();
    if (page_lost_handler_) page_lost_handler_();

    if (!restarts_.page_ended(PageRestarts::Clock::now())) {
        std::fprintf(stderr,
                     "the window's web process %s; it has ended %zu times within %lld s, so its page is not "
                     "loaded again until VELMO is restarted\n",
                     why, restarts_.recent_ends(),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(PageRestarts::kSpan).count()));
        std::fflush(stderr);
        show_note(kStoppedNote);
        return;
    }
    // A command the dead page started may still run (a turn waiting on the
    // provider): the new page starts once it has ended, so that its start
    // finds every record settled, as after a restart of the program.
    const std::size_t running = bridge_->calls_running_up_to(dead);
    if (running == 0) {
        std::fprintf(stderr, "the window's web process %s; loading its page again\n", why);
    } else {
        std::fprintf(stderr,
                     "the window's web process %s; loading its page again once the %zu command(s) it started "
                     "have ended\n",
                     why, running);
        show_note(kRestoringNote);
    }
    std::fflush(stderr);
    bridge_->when_calls_ended(dead, [this] { load_page_again(); });
}

void GtkBackend::load_page_again() {
    if (quitting_ || window_ == nullptr || view_ == nullptr) return;
    show_page();
    std::fprintf(stderr, "loading the window's page again\n");
    std::fflush(stderr);
    webkit_web_view_load_uri(view_, start_uri_.c_str());
}

void GtkBackend::show_note(const char* text) {
    if (window_ == nullptr || view_ == nullptr) return;
    if (note_ != nullptr) {
        gtk_label_set_text(GTK_LABEL(note_), text);
        return;
    }
    g_object_ref(view_);
    gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    note_ = gtk_label_new(text);
    gtk_label_set_line_wrap(GTK_LABEL(note_), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(note_), 60);
    gtk_label_set_justify(GTK_LABEL(note_), GTK_JUSTIFY_CENTER);
    gtk_widget_set_halign(note_, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(note_, 48);
    gtk_widget_set_margin_end(note_, 48);
    gtk_container_add(GTK_CONTAINER(window_), note_);
    gtk_widget_show(note_);
}

void GtkBackend::show_page() {
    if (note_ == nullptr || window_ == nullptr || view_ == nullptr) return;
    gtk_widget_destroy(note_);
    note_ = nullptr;
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_object_unref(view_);
    gtk_widget_show(GTK_WIDGET(view_));
}

void GtkBackend::release_detached_view() {
    if (note_ == nullptr || view_ == nullptr) return;
    // The window holds the note; the view is held only here.
    WebKitWebView* view = view_;
    view_ = nullptr;
    gtk_widget_destroy(GTK_WIDGET(view));
    g_object_unref(view);
}

gboolean GtkBackend::on_delete_event(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    if (self->bridge_ && self->bridge_->has_listener(kCloseRequestedEvent)) {
        // The page handles the close request itself; the window stays.
        self->bridge_->emit(kCloseRequestedEvent, nullptr);
        return TRUE;
    }
    return FALSE;
}

void GtkBackend::on_destroy(GtkWidget* window, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    if (self->window_ != window) return;  // destroyed by the exit path itself
    self->release_detached_view();
    self->window_ = nullptr;
    self->view_ = nullptr;
    // The last window is gone: an exit request without a code.
    self->exit_requested(std::nullopt);
}

// The window never composites (see the acceleration policy in build()). That
// setting alone still has WebKit set up GL and DMA-BUF buffer sharing in this
// process and GL in the web process, loading the GL driver stack twice before
// the page's first frame (most of a bare window's start-up here). Said once
// for the whole engine, neither is set up. The page's fonts that are not on
// this machine are replaced by the page's own next choices at once (see
// font_substitutes.h). Runs before GTK and WebKit start, while this process
// has one thread.
void prepare_web_engine() {
    platform::set_web_engine_environment("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    platform::set_web_engine_environment("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    // The user's runtime folder: private to the user, and gone at log-out.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) platform::use_page_font_substitutes(runtime);
}

}  // namespace

std::unique_ptr<Backend> make_gtk_backend() {
    prepare_web_engine();
    const bool display_ready = gtk_init_check(nullptr, nullptr);
    return std::make_unique<GtkBackend>(display_ready, GtkBackendOptions{});
}

#ifdef VELMO_HOST_PROBE
std::unique_ptr<Backend> make_gtk_backend_with_options(GtkBackendOptions options) {
    prepare_web_engine();
    const bool display_ready = gtk_init_check(nullptr, nullptr);
    return std::make_unique<GtkBackend>(display_ready, std::move(options));
}
#endif

}  // namespace velmo::host
