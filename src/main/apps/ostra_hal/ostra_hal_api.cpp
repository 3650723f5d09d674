#include "ostra_hal_api.hpp"

#include "include/ostra_hal.h"
#include "ostra_hal_config.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_nl80211_events.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_timer.hpp"
#include "ostra_hal_wrapper.hpp"

#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

namespace qor::ostra_hal {

// Maps what an entry point needs to the matching query of the global state. Callers rely on a true
// answer before they dereference hal_context and its hardware.
bool state_allows(needs need) noexcept {
    switch (need) {
        case needs::any:
            return true;
        case needs::initialised:
            return hal_global_state.is_initialised();
        case needs::hw_initialised:
            return hal_global_state.is_hw_initialised();
        case needs::configured:
            return hal_global_state.is_configured();
    }
    // Reached only for a value outside the enumeration, which is refused.
    return false;
}

// Logs and returns in one step so that callers can write it as their return statement. -22 is the
// negative EINVAL.
int32_t invalid_argument(export_id const& id, char const* what) noexcept {
    OSTRA_LOG_ERROR(id.prefix() << what);
    return -22;
}

// -16 is the negative EBUSY: the role exists in the registry but is not up.
int32_t role_not_active(std::string const& role_name) noexcept {
    OSTRA_LOG_ERROR("Role " << role_name << " not active yet!");
    return -16;
}

// Rethrows the exception being handled to sort it by type, so it may only be called from inside a
// catch block; with no exception in flight the bare throw would end the process. The status
// exception is caught first because it carries a code worth passing on, while the other kinds give
// the generic failure.
int32_t translate_current_exception(export_id const& id, char const* activity) noexcept {
    try {
        throw;
    } catch (kestrix_status_exception const& e) {
        int32_t const status = boundary_status(e.status());
        OSTRA_LOG_ERROR(id.prefix() << "Error while " << activity << ": " << status);
        return status;
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Unknown error while " << activity << ": " << e.what());
    } catch (...) {
        OSTRA_LOG_ERROR(id.prefix() << "Unknown error while " << activity << ": unknown exception");
    }
    return status_failure;
}

namespace {

// hostapd's global interface is polled once a second, ten repetitions after
// the first, before bring-up gives up.
constexpr unsigned long readiness_period_s = 1;
constexpr int readiness_repetitions = 10;

// Finishes bring-up asynchronously. Each tick asks whether hostapd's global control is ready; the
// first success advances the state and sends the hw-init event, and if the repetitions run out
// first, the give-up callback reports the failure.
void start_readiness_poll(hardware_context& hardware) {
    // One hw-init event per bring-up: readiness on the last tick must not be
    // followed by the give-up of the same timer.
    auto reported = std::make_shared<bool>(false);
    auto tick = [reported] {
        // The context is looked up afresh on each tick instead of being captured, so a tick that
        // finds the hardware or hostapd gone does nothing.
        hardware_context* current = hal_context ? hal_context->hardware().get() : nullptr;
        if (current == nullptr || !current->hostapd() || !current->hostapd()->global_control().is_ready())
            return;
        *reported = true;
        // The state advances before the event goes out, so a daemon that answers success with a
        // configuration finds the hardware marked as initialised.
        hal_global_state.transition(global_state::hardware_initialized);
        ostra_event_send_hw_init{0};
        // The timer is moved out of the hostapd object and handed to stop(), so that object no
        // longer holds a timer once readiness is reported.
        periodic_timer::stop(std::move(current->hostapd()->readiness_timer()));
    };
    auto give_up = [reported] {
        if (*reported) return;
        OSTRA_LOG_ERROR("Failed to connect to global hostapd interface");
        ostra_event_send_hw_init(status_failure, hw_init_error_reason::hostapd_init_failed);
    };
    // The timer is stored in the hostapd object it polls, so its lifetime is tied to that object.
    hardware.hostapd()->readiness_timer() = std::make_unique<periodic_timer>(
        readiness_period_s, resolution_seconds, readiness_repetitions, std::move(tick), std::move(give_up));
}

// 802.11 reason 3: the access point left its BSS.
constexpr ieee80211_connect_reason authenticator_gone_reason{3};

// hostapd died or stalled: the daemon hears which clients went with it, and
// nothing reads as configured any more.
void hostapd_gone() {
    hardware_context* hardware = hal_context ? hal_context->hardware().get() : nullptr;
    if (hardware == nullptr) return;
    global_config& registry = hardware->config();
    for (auto const& [id, r] : registry.get_radios())
        for (auto& [role_id, ap] : r->get_roles()) {
            try {
                ap.drop_clients_the_driver_lost(authenticator_gone_reason);
            } catch (std::exception const& e) {
                OSTRA_LOG_WARNING(ap.get_name() << ": clients not checked: " << e.what());
            }
        }
    if (hal_global_state.is_configuring() && registry.config_timer()) {
        registry.fail_configuration(hal_global_state, status_failure);
    } else if (hal_global_state.is_configuring() || hal_global_state.is_configured()) {
        registry.stop_config_timer();
        hal_global_state.transition(global_state::hardware_initialized);
    }
}

void hardware_init(kestrix_hw_infos const* hw_infos) {
    if (!hal_global_state.is_initialised()) {
        OSTRA_LOG_ERROR("HAL module not initialised");
        ostra_event_send_hw_init{status_failure};
        return;
    }
    if (hal_global_state.is_hw_initialised()) {
        OSTRA_LOG_ERROR("HAL HW already initialised");
        ostra_event_send_hw_init{status_failure};
        return;
    }
    if (hw_infos == nullptr) {
        OSTRA_LOG_ERROR("hw_infos is null");
        ostra_event_send_hw_init{-22};
        return;
    }

    unsigned antenna_configuration = 0;
    try {
        antenna_configuration = radio::get_antenna_configuration(*hw_infos);
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Exception while parsing chip infos: " << e.what());
        ostra_event_send_hw_init(-22, hw_init_error_reason::no_antenna_config);
        return;
    }

    std::ostringstream command;
    command << "sh -c \"" << target_path("/sbin/wlan_driver_prepare.sh").string() << " "
            << antenna_configuration << "\"";
    OSTRA_LOG_INFO("Preparing driver calibration: '" << command.str() << "'");
    int const result = std::system(command.str().c_str());
    if (result != 0) {
        OSTRA_LOG_ERROR("wlan_driver_prepare.sh script finished with error " << result);
        ostra_event_send_hw_init(status_failure, hw_init_error_reason::driver_precondition_failed);
        return;
    }

    try {
        auto hardware = std::make_unique<hardware_context>(*hw_infos, hal_global_state);
        hal_context->hardware() = std::move(hardware);
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR("Failed to setup hardware context, including loading drivers (" << e.status() << ")");
        ostra_event_send_hw_init(status_failure, hw_init_error_reason::driver_load_failed);
        return;
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(
            "Unknown error while setup hardware context, including loading drivers: " << e.what());
        ostra_event_send_hw_init(status_failure, hw_init_error_reason::driver_load_failed);
        return;
    }

    hardware_context& hardware = *hal_context->hardware();
    try {
        hardware.hostapd() = std::make_unique<hal_hostapd>();
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR("Failed to start global hostapd instance (" << e.status() << ")");
        hardware.hostapd().reset();
        ostra_event_send_hw_init(status_failure, hw_init_error_reason::hostapd_init_failed);
        return;
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Unknown error while starting global hostapd instance: " << e.what());
        hardware.hostapd().reset();
        ostra_event_send_hw_init(status_failure, hw_init_error_reason::hostapd_init_failed);
        return;
    }

    hardware.hostapd()->on_gone([](std::string const&) { hostapd_gone(); });
    try {
        start_readiness_poll(hardware);
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR("Failed to start the hostapd readiness poll (" << e.status() << ")");
        ostra_event_send_hw_init(status_failure, hw_init_error_reason::hostapd_init_failed);
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Unknown error while starting the hostapd readiness poll: " << e.what());
        ostra_event_send_hw_init(status_failure, hw_init_error_reason::hostapd_init_failed);
    }
}

}  // namespace

// Sends the buffered text to the daemon's writer, cut to what is left of the quota. With 10 bytes
// left and 25 buffered, 10 are written, and the next call finds the quota used up and throws -12,
// the negative ENOMEM. A direct call such as the one in output_budget() passes the throw on,
// whereas a std::ostream flush catches it and marks that stream bad.
int report_stringbuf::sync() {
    if (writer_failed_ || (quota_ && *quota_ <= 0)) {
        // The pending text is dropped before throwing, so that a later flush cannot bring it up
        // again.
        str(std::string());
        throw kestrix_status_exception(writer_failed_ ? status_failure : -12);
    }
    std::string text = str();
    if (quota_ && static_cast<uint64_t>(*quota_) < text.size()) text.resize(static_cast<size_t>(*quota_));
    // Emptied before the writer runs, so text is not sent twice even if the writer reports a
    // failure.
    str(std::string());
    if (text.empty()) return 0;
    // The text goes in as an argument, not as the format, because logs and command output may
    // contain percent signs.
    take_written(print_(context_, "%s", text.c_str()));
    return 0;
}

// Charges written bytes to the quota, and is used for text and for command or file output alike. A
// negative count marks the writer as failed for good, which sync() and output_budget() check
// before they do more.
void report_stringbuf::take_written(long written) {
    // A failing writer must neither raise the budget nor see more text.
    if (written < 0) {
        writer_failed_ = true;
        throw kestrix_status_exception(status_failure);
    }
    // A report without a quota has nothing to charge. The rest may drop below zero if more was
    // written than was left, which is why the tests elsewhere use <= 0.
    if (quota_) *quota_ -= written;
}

// Returns how many bytes may still be written, after flushing the buffered text. The flush keeps
// the order right, as commands and files go straight to the writer, and makes the figure exact:
// with 100 left and 30 buffered, the result is 70. Without a quota it throws -12, so the helpers
// below work only in a report that has one.
long report_stringbuf::output_budget() {
    if (writer_failed_) throw kestrix_status_exception(status_failure);
    if (!quota_ || *quota_ <= 0) throw kestrix_status_exception(-12);
    sync();
    // Checked again because the flush itself may have used up the last bytes.
    if (*quota_ <= 0) throw kestrix_status_exception(-12);
    return static_cast<long>(*quota_);
}

void report_stringbuf::run_and_write_command(std::string const& command) {
    // Called for its flush and its checks; the returned figure is not needed, since what the
    // command printed is charged afterwards.
    output_budget();
    take_written(util_run_and_write_command(print_, context_, command.c_str()));
}

void report_stringbuf::write_file_tail(std::filesystem::path const& path) {
    // The budget goes along as the limit of the tail, so the end of a long file is kept instead of
    // its beginning.
    long const budget = output_budget();
    take_written(util_write_file_tail(print_, context_, path.c_str(), budget));
}

void report_stringbuf::write_shringbuf_tail(std::string const& name) {
    long const budget = output_budget();
    take_written(util_write_shringbuf_tail(print_, context_, name.c_str(), budget));
}

// Frames the output of content with begin and end markers. The content may open its own stream on
// the same buffer, and the std::endl after the begin marker puts that line out before it starts.
// An exception is noted inside the section, which is still closed, and then rethrown, so the
// sections after it are not written.
void write_report_section(report_stringbuf& buffer, std::string const& name,
                          std::function<void(report_stringbuf&)> const& content) {
    std::ostream out(&buffer);
    out << "--BEGIN_" << name << "--" << std::endl;
    try {
        content(buffer);
    } catch (kestrix_status_exception const& e) {
        // At -12 the quota is gone and there is no room for a note or an end marker, so the
        // section is left open. With -22, for example, the section ends with "Exception: -22" and
        // its marker.
        if (e.status() != -12)
            out << "Exception: " << e.status() << std::endl << "--END_" << name << "--" << std::endl;
        throw;
    } catch (std::exception const& e) {
        out << "Exception: " << e.what() << std::endl << "--END_" << name << "--" << std::endl;
        throw;
    }
    out << "--END_" << name << "--" << std::endl;
}

namespace {

void write_module_state(report_stringbuf& buffer) {
    std::ostream out(&buffer);
    // Support data can be asked for before lib_hal_init or after deinit, when there is no context;
    // then just the state is printed.
    if (hal_context)
        out << *hal_context << std::flush;
    else
        out << hal_global_state.state() << std::endl;
}

std::string local_time_text(time_t when) {
    std::tm parts{};
    char text[64] = "";
    // Both calls can fail: localtime_r with null, strftime with 0 when the text does not fit. The
    // plain number of seconds then stands in for the date.
    if (localtime_r(&when, &parts) == nullptr || std::strftime(text, sizeof text, "%F %T %Z", &parts) == 0)
        return std::to_string(when);
    return text;
}

void write_fw_crashes(report_stringbuf& buffer, fw_reset_info const& info) {
    std::ostream out(&buffer);
    out << "FW assert detected at " << local_time_text(info.time) << std::endl;
    for (char const* file : {"fw_dump_wmcpu.cmm", "wfdma_dump.log"}) {
        out << "FW file: " << file << std::endl;
        // The dump is compressed and then encoded as base64, because the report is text and cannot
        // carry raw binary.
        buffer.run_and_write_command("bzip2 -c " + target_path("/var/tmp/wireless/debug/").string() + file +
                                     " | base64");
    }
}

void write_sanity_report(report_stringbuf& buffer, sanity_attachment const* attachment) {
    fw_reset_info const* fw_reset = attachment ? std::get_if<fw_reset_info>(attachment) : nullptr;
    write_report_section(buffer, "OSTRA_HAL_STATE", write_module_state);
    write_report_section(buffer, "WLAN_DEVICES",
                         [](report_stringbuf& b) { b.run_and_write_command("iw dev"); });
    write_report_section(buffer, "WLAN_DRIVER_STATE", [](report_stringbuf& b) {
        b.run_and_write_command("mwctl rai0 show channelinfo");
        b.run_and_write_command("mwctl rai0 show dfschinfo");
        b.run_and_write_command("mwctl rai0 show driverinfo");
    });
    if (fw_reset) {
        OSTRA_LOG_INFO("sanity report: fw_reset_info " << static_cast<long long>(fw_reset->time));
        write_report_section(buffer, "FW_CRASHES",
                             [fw_reset](report_stringbuf& b) { write_fw_crashes(b, *fw_reset); });
    } else {
        write_report_section(buffer, "HOSTAPD", [](report_stringbuf& b) {
            hardware_context* hardware = hal_context ? hal_context->hardware().get() : nullptr;
            if (hardware != nullptr && hardware->hostapd()) {
                std::string const line = hardware->hostapd()->state_line();
                std::ostream out(&b);
                if (!line.empty()) out << line << std::endl;
            }
            b.write_shringbuf_tail("hostapd");
        });
    }
    write_report_section(buffer, "DMESG", [](report_stringbuf& b) {
        if (auto const left = b.get_remaining_quota())
            b.run_and_write_command("dmesg | tail -c" + std::to_string(*left));
    });
}

}  // namespace

}  // namespace qor::ostra_hal

using namespace qor::ostra_hal;

extern "C" {

int32_t lib_hal_init(void) {
    if (hal_context) {
        OSTRA_LOG_ERROR("HAL module already initialised");
        return status_failure;
    }
    try {
        // The context is created before the state moves on, so the state does not claim an
        // initialised module that has no context.
        hal_context = std::make_unique<global_context>(hal_global_state);
        hal_global_state.transition(global_state::module_initialized);
        return 0;
    } catch (...) {
        // Without this a failed call would leave a context behind, and the next attempt would be
        // refused as already initialised. The exception stays current, so the translation below
        // can still inspect it.
        hal_context.reset();
        return translate_current_exception(export_id(), "initialising HAL module");
    }
}

void lib_hal_deinit(void) {
    if (!hal_global_state.is_initialised()) {
        OSTRA_LOG_ERROR("HAL module not initialised");
        return;
    }
    // The hardware has to be taken down first with lib_hal_hardware_deinit; destroying the context
    // here would otherwise destroy the hardware context along with it.
    if (hal_global_state.is_hw_initialised()) {
        OSTRA_LOG_ERROR("HAL HW still initialised");
        return;
    }
    try {
        hal_context.reset();
        hal_global_state.transition(global_state::uninitialized);
    } catch (...) {
        translate_current_exception(export_id(), "deinitialising HAL module");
    }
}

int32_t lib_hal_enable_config_tracing(void) {
    return 0;
}

int32_t lib_hal_disable_config_tracing(void) {
    return 0;
}

const char* lib_hal_get_sanity_module_abbrev(void) {
    // A string literal with static lifetime, so the caller must not free it.
    return "mtk";
}

void lib_hal_hardware_init(const kestrix_hw_infos* hw_infos) {
    try {
        hardware_init(hw_infos);
    } catch (...) {
        // Catches what hardware_init does not handle itself, such as running out of memory while
        // the command line is built, so that the daemon still gets an event and no exception
        // crosses the C boundary.
        ostra_event_send_hw_init{translate_current_exception(export_id(), "updating hardware info")};
    }
}

void lib_hal_hardware_deinit(void) {
    if (!hal_global_state.is_hw_initialised()) {
        OSTRA_LOG_ERROR("HAL module not initialised");
        ostra_event_send_hw_deinit{status_failure};
        return;
    }
    try {
        // Destroys the hardware context, and with it hostapd and its readiness timer, before the
        // state steps back. After that lib_hal_hardware_init is accepted again.
        hal_context->hardware().reset();
        hal_global_state.transition(global_state::module_initialized);
        ostra_event_send_hw_deinit{0};
    } catch (...) {
        ostra_event_send_hw_deinit{translate_current_exception(export_id(), "deinitialising hardware")};
    }
}

void lib_hal_write_sanity_report(int (*print)(void*, char const*, ...), void* context, long quota,
                                 void* attachment) {
    // Taken over before the first check, so the attachment is freed on each way out, also when
    // print is null. It must be null or come from a plain new of this type.
    std::unique_ptr<sanity_attachment> owned(static_cast<sanity_attachment*>(attachment));
    if (print == nullptr) {
        OSTRA_LOG_ERROR("Exception while writing sanity report: " << -22);
        return;
    }
    try {
        report_stringbuf buffer(print, context, static_cast<int64_t>(quota));
        write_sanity_report(buffer, owned.get());
    } catch (kestrix_status_exception const& e) {
        // Running out of quota is an expected end of a long report, so it is a warning; the part
        // written so far stays with the daemon.
        if (e.status() == -12)
            OSTRA_LOG_WARNING("sanity report: quota exceeded (" << quota << " bytes total)");
        else
            OSTRA_LOG_ERROR("Exception while writing sanity report: " << e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Exception while writing sanity report: " << e.what());
    } catch (...) {
        OSTRA_LOG_ERROR("Exception while writing sanity report: unknown exception");
    }
}

void lib_hal_write_support_data(int (*print)(void*, char const*, ...), void* context) {
    if (print == nullptr) {
        OSTRA_LOG_ERROR("Exception while writing sanity report: " << -22);
        return;
    }
    try {
        // Without a quota the text is not cut, but the command and file helpers refuse to run; the
        // module state needs neither.
        report_stringbuf buffer(print, context, std::nullopt);
        write_report_section(buffer, "OSTRA_HAL_STATE", write_module_state);
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR("Exception while writing sanity report: " << e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Exception while writing sanity report: " << e.what());
    } catch (...) {
        OSTRA_LOG_ERROR("Exception while writing sanity report: unknown exception");
    }
}

void lib_hal_perform_antenna_test(int radio_id, const char* file, unsigned int count, long period,
                                  const char* ssid) {
    export_id const id(radio_id);
    if (!state_allows(needs::configured)) {
        OSTRA_LOG_ERROR(id.prefix() << "HAL HW not configured");
        return;
    }
    if (file == nullptr || ssid == nullptr) {
        // The call returns nothing, so the finished event carries the -22 that invalid_argument
        // gives after logging which pointer is null.
        ostra_event_send_antenna_test_finished(radio_id,
                                               invalid_argument(id, file ? "ssid is null" : "file is null"));
        return;
    }
    try {
        hardware_context& hardware = *hal_context->hardware();
        // Outside lifetest mode the test still runs; this is a warning and not a refusal.
        if (!hardware.config().is_lifetest()) OSTRA_LOG_WARNING("HAL not in lifetest");
        radio& target = hardware.config().get_radio(radio_id);
        OSTRA_LOG_INFO("Starting antenna test on radio " << target.get_name());
        target.perform_lifetest(file, count, period, ssid);
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Failed antenna test with status " << e.status());
        ostra_event_send_antenna_test_finished(radio_id, boundary_status(e.status()));
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Failed antenna test with error " << e.what());
        ostra_event_send_antenna_test_finished(radio_id, status_failure);
    } catch (...) {
        OSTRA_LOG_ERROR(id.prefix() << "Failed antenna test with error unknown exception");
        ostra_event_send_antenna_test_finished(radio_id, status_failure);
    }
}

void lib_hal_set_configuration(const kestrix_hal_configuration* config,
                               kestrix_hal_radio_info_t* hal_radio_info,
                               kestrix_hal_role_info_t* hal_role_info) {
    if (!hal_global_state.is_hw_initialised()) {
        OSTRA_LOG_ERROR("HAL HW not initialised");
        ostra_event_send_set_config{status_failure};
        return;
    }
    if (hal_global_state.is_configuring()) {
        OSTRA_LOG_ERROR("HAL HW is already being configured");
        ostra_event_send_set_config{-16};
        return;
    }
    if (config == nullptr || hal_radio_info == nullptr || hal_role_info == nullptr) {
        OSTRA_LOG_ERROR("Expected valid pointers, got config=" << static_cast<void const*>(config)
                                                               << ", hal_radio_info=" << hal_radio_info
                                                               << ", hal_role_info=" << hal_role_info);
        ostra_event_send_set_config{-22};
        return;
    }
    if (hal_context->hardware()->hostapd() && !hal_context->hardware()->hostapd()->gone().empty()) {
        OSTRA_LOG_ERROR("Configuration not applied, hostapd " << hal_context->hardware()->hostapd()->gone());
        ostra_event_send_set_config{status_failure};
        return;
    }
    hal_global_state.transition(global_state::configuring);
    try {
        hardware_context& hardware = *hal_context->hardware();
        global_config& registry = hardware.config();
        if (!hardware.hostapd()) throw kestrix_status_exception(status_failure);
        std::vector<int> const awaited =
            registry.update(*config, hardware.events(), hardware.hostapd()->global_control());
        registry.update_radio_info(*hal_radio_info);
        registry.update_role_info(*hal_role_info);
        if (registry.complete_configuration(hal_global_state)) {
            ostra_event_send_set_config{0};
            return;
        }
        registry.arm_completion(hal_global_state, hardware.events(), awaited);
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR("Failed to apply configuration: " << e.status());
        hal_context->hardware()->config().fail_configuration(hal_global_state, boundary_status(e.status()));
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Failed to apply configuration: " << e.what());
        hal_context->hardware()->config().fail_configuration(hal_global_state, status_failure);
    } catch (...) {
        OSTRA_LOG_ERROR("Failed to apply configuration: unknown exception");
        hal_context->hardware()->config().fail_configuration(hal_global_state, status_failure);
    }
}

// Answers with one check-config event. Only the configuring state needs work: completion is tried
// once more on the spot, and if that fails or throws, the configuration is abandoned.
void lib_hal_check_configuration(void) {
    switch (hal_global_state.state()) {
        case global_state::configured:
            ostra_event_send_check_config{0};
            return;
        case global_state::configuring:
            break;
        case global_state::hardware_initialized:
            hal_global_state.transition(global_state::hardware_initialized);
            ostra_event_send_check_config{status_failure};
            return;
        default:
            ostra_event_send_check_config{status_failure};
            return;
    }
    global_config& registry = hal_context->hardware()->config();
    try {
        if (registry.complete_configuration(hal_global_state)) {
            ostra_event_send_check_config{0};
            return;
        }
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Exception while checking configuration: " << e.what());
    } catch (...) {
        OSTRA_LOG_ERROR("Exception while checking configuration: unknown exception");
    }
    // The configuration is given up: its timer must not report it later.
    registry.stop_config_timer();
    // Leaves the configuring state, so the daemon can send a new configuration without being
    // refused as busy.
    hal_global_state.transition(global_state::hardware_initialized);
    ostra_event_send_check_config{status_failure};
}

}  // extern "C"

// Client entry points.

namespace qor::ostra_hal {

global_config& registry() {
    // No null checks: callers must have passed a state check for configured or initialised
    // hardware first.
    return hal_context->hardware()->config();
}

namespace {

using station_table_ptr =
    std::unique_ptr<kestrix_station_table_t, decltype(&kestrix_types_station_table_free)>;

// The client list words its unknown failures like its known ones.
int32_t translate_client_list_exception(export_id const& id) noexcept {
    // Like translate_current_exception, this must run inside a catch block. It differs in its
    // fallback: a failure without a status becomes -22 and not the generic code.
    try {
        throw;
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Error while updating client info: " << e.status());
        return boundary_status(e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Error while updating client info: " << e.what());
    } catch (...) {
        OSTRA_LOG_ERROR(id.prefix() << "Error while updating client info: unknown exception");
    }
    return -22;
}

// Builds the table in a local owner and writes the caller's pointer only on full success. Any
// early return or exception frees the table, so the daemon does not get a partial list.
int32_t get_client_list(export_id const& id, int role_id, kestrix_station_table_t** out) {
    role& target = registry().get_role(role_id);
    if (!target.is_up()) return role_not_active(target.get_name());
    auto const& clients = target.get_clients();
    // Sized for the clients known now. A role without clients gives an empty table and success,
    // not an error.
    station_table_ptr table(kestrix_types_station_table_create(static_cast<uint32_t>(clients.size())),
                            &kestrix_types_station_table_free);
    if (!table) {
        OSTRA_LOG_ERROR(id.prefix() << "Insufficient memory");
        return status_failure;
    }
    // Addresses first: a refresh must not walk a table it may change.
    std::vector<mac_addr> addresses;
    addresses.reserve(clients.size());
    for (auto const& [address, client] : clients) addresses.push_back(address);
    for (mac_addr const& address : addresses) {
        kestrix_station_entry_t entry{};
        target.update_station(address, entry);
        // One client that cannot be added fails the whole call.
        if (int const status = kestrix_types_station_table_add_entry(table.get(), &entry); status != 0) {
            OSTRA_LOG_ERROR(id.prefix() << "Failed to add client " << address << " to the list: " << status);
            return status_failure;
        }
    }
    *out = table.release();
    return 0;
}

// The WPS push-button entry points; `start` chooses the operation and event.
void wps_pbc(int role_id, bool start) noexcept {
    export_id const id(role_id);
    auto const send = [&](int32_t result) {
        if (start)
            ostra_event_wps_pbc_start(role_id, result);
        else
            ostra_event_wps_pbc_stop(role_id, result);
    };
    if (!state_allows(needs::configured)) {
        OSTRA_LOG_ERROR(id.prefix() << "HAL HW not configured");
        return;
    }
    try {
        // The cast to a reference throws when the role is not an access point; the handler for
        // std::exception below then sends the failure event.
        role_ap& ap = dynamic_cast<role_ap&>(registry().get_role(role_id));
        if (!ap.is_up()) {
            OSTRA_LOG_ERROR(id.prefix() << "Role " << ap.get_name() << " not active yet!");
            return;
        }
        hal_hapd_role_control const* control = ap.get_hapd_control();
        // The control pointer may be null even for a role that is up, so it has to be tested
        // before either operation.
        if (control == nullptr) {
            OSTRA_LOG_ERROR(ap.get_name() << ": invalid hostapd context");
            return;
        }
        if (!start) {
            control->wps_pbc_stop();
            send(0);
            return;
        }
        // Refused inside the overlap window: the overlap event is out, and
        // the start is a failure, never a success beside it.
        send(control->wps_pbc_start() ? 0 : -1);
    } catch (kestrix_connect_status_exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Error while updating hardware info: " << e.status());
        send(boundary_status(e.status()));
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Unknown error while updating hardware info: " << e.what());
        send(-1);
    } catch (...) {
        OSTRA_LOG_ERROR(id.prefix() << "Unknown error while updating hardware info: unknown exception");
        send(-1);
    }
}

}  // namespace

}  // namespace qor::ostra_hal

extern "C" {

int32_t lib_hal_get_station_info_by_mac(int role_id, const unsigned char* mac,
                                        kestrix_station_entry_t* sta_info) {
    export_id const id(role_id);
    // The state check comes before the arguments are looked at, so an unconfigured library answers
    // with the generic failure even when pointers are null.
    if (!state_allows(needs::configured)) {
        OSTRA_LOG_ERROR(id.prefix() << "HAL HW not configured");
        return status_failure;
    }
    if (sta_info == nullptr) return invalid_argument(id, "Invalid sta_info");
    if (mac == nullptr) return invalid_argument(id, "Invalid mac");
    try {
        role& target = registry().get_role(role_id);
        if (!target.is_up()) return role_not_active(target.get_name());
        target.update_station(mac_addr(mac), *sta_info);
        return 0;
    } catch (...) {
        return translate_current_exception(id, "updating client info");
    }
}

int32_t lib_hal_get_client_list_by_id(int role_id, kestrix_station_table_t** table) {
    export_id const id(role_id);
    if (!state_allows(needs::configured)) {
        OSTRA_LOG_ERROR(id.prefix() << "HAL HW not configured");
        return status_failure;
    }
    if (table == nullptr) return invalid_argument(id, "Invalid table pointer");
    *table = nullptr;
    try {
        // The pointer was cleared just before, so any failure leaves the caller with null and
        // nothing to free.
        return get_client_list(id, role_id, table);
    } catch (...) {
        return translate_client_list_exception(id);
    }
}

int32_t lib_hal_set_station_state(int role_id, ...) {
    return run_export(needs::configured, export_id(role_id), "setting station state", [] { return 0; });
}

int32_t lib_hal_set_access_control(int role_id, ...) {
    return run_export(needs::configured, export_id(role_id), "setting access control", [] { return 0; });
}

int32_t lib_hal_request_radio_measurement(int role_id, const kestrix_radio_measurement_req* request) {
    export_id const id(role_id);
    if (!state_allows(needs::configured)) {
        OSTRA_LOG_ERROR(id.prefix() << "HAL HW not configured");
        return status_failure;
    }
    if (request == nullptr) return invalid_argument(id, "Invalid radio measurement request");
    // 802.11k measurement type 5 is the beacon request, the only one served.
    constexpr uint8_t beacon_request = 5;
    // Other measurement types are turned away before the registry is involved, with the type
    // printed as a number because uint8_t would print as a character.
    if (request->measurement_type != beacon_request) {
        OSTRA_LOG_ERROR(id.prefix() << "Unknown Radio measurement request of type: "
                                    << unsigned{request->measurement_type} << " not supported!");
        return status_failure;
    }
    try {
        // Wraps the request so that both kinds, this one and the BSS transition, take the same
        // route through the registry.
        registry().handle_hapd_request(role_id, hapd_request(*request));
        return 0;
    } catch (...) {
        return translate_current_exception(id, "sending radio_measurement request");
    }
}

int32_t lib_hal_request_bss_transition_wnm(int role_id, const kestrix_wnm_req* request) {
    export_id const id(role_id);
    if (!state_allows(needs::configured)) {
        OSTRA_LOG_ERROR(id.prefix() << "HAL HW not configured");
        return status_failure;
    }
    if (request == nullptr) return invalid_argument(id, "Invalid bss_transition request");
    try {
        registry().handle_hapd_request(role_id, hapd_request(*request));
        return 0;
    } catch (...) {
        // Called for its log line; the translated code is dropped, so the daemon sees the generic
        // failure here even when hostapd or the driver gave an errno.
        translate_current_exception(id, "sending bss_transition");
        return status_failure;
    }
}

void lib_hal_pbc_start(int role_id) {
    wps_pbc(role_id, true);
}

void lib_hal_pbc_stop(int role_id) {
    wps_pbc(role_id, false);
}

}  // extern "C"
