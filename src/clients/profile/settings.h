// Settings documents and their blocks, full and safe.
//
// Each record lists its members once, in the table of its Members() (settings.cc), in writing order.
// Three-state members are json::Field: absent, explicit null or a value.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "clients/profile/scalars.h"

namespace kiv::clients::profile {

// The fixed resolution in pixels.
struct FixedDisplay {
  profile::Integer Width = 0;
  profile::Integer Height = 0;
  bool operator==(const FixedDisplay&) const = default;
  static const json::LenientMembers<FixedDisplay>& Members();
};

// Which monitors of this device the session uses; the ids are local only.
struct MonitorSelection {
  std::string Mode;
  std::vector<std::string> IDs;
  bool operator==(const MonitorSelection&) const = default;
  static const json::LenientMembers<MonitorSelection>& Members();
};

// The monitor selection without the local monitor ids.
struct SafeMonitorSelection {
  std::string Mode;
  bool operator==(const SafeMonitorSelection&) const = default;
  static const json::LenientMembers<SafeMonitorSelection>& Members();
};

struct DisplayBlock {
  Field<std::string> Mode;
  Field<FixedDisplay> Fixed;
  Field<profile::Integer> ColorDepth;
  Field<std::string> Scaling;
  Field<bool> SmartSizing;
  Field<MonitorSelection> Monitors;
  Field<std::string> StartMonitor;
  Field<std::string> HiDPIPolicy;
  bool operator==(const DisplayBlock&) const = default;
  static const json::LenientMembers<DisplayBlock>& Members();
};

// The display block without the local monitor ids.
struct SafeDisplayBlock {
  Field<std::string> Mode;
  Field<FixedDisplay> Fixed;
  Field<profile::Integer> ColorDepth;
  Field<std::string> Scaling;
  Field<bool> SmartSizing;
  Field<SafeMonitorSelection> Monitors;
  Field<std::string> StartMonitor;
  Field<std::string> HiDPIPolicy;
  bool operator==(const SafeDisplayBlock&) const = default;
  static const json::LenientMembers<SafeDisplayBlock>& Members();
};

struct MouseInput {
  Field<bool> ScrollInvert;
  Field<bool> MiddleClickPaste;
  bool operator==(const MouseInput&) const = default;
  static const json::LenientMembers<MouseInput>& Members();
};

struct TouchInput {
  Field<bool> Enabled;
  Field<bool> Gestures;
  bool operator==(const TouchInput&) const = default;
  static const json::LenientMembers<TouchInput>& Members();
};

struct GamepadInput {
  Field<bool> Enabled;
  bool operator==(const GamepadInput&) const = default;
  static const json::LenientMembers<GamepadInput>& Members();
};

struct InputBlock {
  Field<std::string> KeyboardLayout;
  Field<bool> UnicodeInput;
  Field<std::string> GrabKeys;
  Field<MouseInput> Mouse;
  Field<TouchInput> Touch;
  Field<GamepadInput> Gamepad;
  bool operator==(const InputBlock&) const = default;
  static const json::LenientMembers<InputBlock>& Members();
};

struct ClipboardBlock {
  Field<bool> Enabled;
  Field<std::string> Direction;
  Field<bool> Files;
  bool operator==(const ClipboardBlock&) const = default;
  static const json::LenientMembers<ClipboardBlock>& Members();
};

struct AudioBlock {
  Field<std::string> Playback;
  Field<std::string> Capture;
  bool operator==(const AudioBlock&) const = default;
  static const json::LenientMembers<AudioBlock>& Members();
};

struct TelemetryBlock {
  Field<std::string> QoE;
  bool operator==(const TelemetryBlock&) const = default;
  static const json::LenientMembers<TelemetryBlock>& Members();
};

struct VoiceBlock {
  Field<bool> Enabled;
  Field<std::string> Language;
  Field<profile::Integer> STTSampleRate;
  Field<profile::Integer> SilenceTimeoutMS;
  Field<bool> TTSEnabled;
  Field<std::string> TTSVoice;
  bool operator==(const VoiceBlock&) const = default;
  static const json::LenientMembers<VoiceBlock>& Members();
};

struct GatewayBlock {
  Field<std::string> Mode;
  Field<std::string> Host;
  Field<profile::Port> Port;
  Field<std::string> Transport;
  Field<bool> BypassLocal;
  Field<GatewayCredential> Credential;
  bool operator==(const GatewayBlock&) const = default;
  static const json::LenientMembers<GatewayBlock>& Members();
};

struct DriveRedirect {
  std::string Path;
  Field<std::string> Name;
  bool operator==(const DriveRedirect&) const = default;
  static const json::LenientMembers<DriveRedirect>& Members();
};

struct SerialRedirect {
  std::string Name;
  std::string Path;
  bool operator==(const SerialRedirect&) const = default;
  static const json::LenientMembers<SerialRedirect>& Members();
};

struct USBDevice {
  std::string ID;
  bool operator==(const USBDevice&) const = default;
  static const json::LenientMembers<USBDevice>& Members();
};

struct USBRedirect {
  bool Enabled = false;
  std::vector<USBDevice> Devices;
  bool operator==(const USBRedirect&) const = default;
  static const json::LenientMembers<USBRedirect>& Members();
};

struct RedirectBlock {
  Field<std::vector<DriveRedirect>> Drives;
  Field<bool> Printers;
  Field<bool> Smartcards;
  Field<USBRedirect> USB;
  Field<bool> Camera;
  Field<std::vector<SerialRedirect>> Serial;
  bool operator==(const RedirectBlock&) const = default;
  static const json::LenientMembers<RedirectBlock>& Members();
};

struct HyperVSettings {
  std::string VMID;
  bool operator==(const HyperVSettings&) const = default;
  static const json::LenientMembers<HyperVSettings>& Members();
};

struct SmartcardSettings {
  bool Enabled = false;
  bool operator==(const SmartcardSettings&) const = default;
  static const json::LenientMembers<SmartcardSettings>& Members();
};

struct RemoteAppSettings {
  bool Enabled = false;
  std::string Program;
  std::string Args;
  std::string WorkDir;
  bool operator==(const RemoteAppSettings&) const = default;
  static const json::LenientMembers<RemoteAppSettings>& Members();
};

struct ExperienceBlock {
  Field<bool> Wallpaper;
  Field<bool> Theming;
  Field<bool> FullWindowDrag;
  Field<bool> MenuAnimations;
  Field<bool> FontSmoothing;
  Field<bool> DesktopComposition;
  bool operator==(const ExperienceBlock&) const = default;
  static const json::LenientMembers<ExperienceBlock>& Members();
};

// The timeouts of the RDP and VNC blocks, in milliseconds.
struct TimeoutSettings {
  Field<profile::Integer> ConnectMS;
  Field<profile::Integer> TCPAckMS;
  Field<profile::Integer> ReadMS;
  bool operator==(const TimeoutSettings&) const = default;
  static const json::LenientMembers<TimeoutSettings>& Members();
};

struct AutoReconnectSettings {
  Field<bool> Enabled;
  Field<profile::Integer> MaxRetries;
  bool operator==(const AutoReconnectSettings&) const = default;
  static const json::LenientMembers<AutoReconnectSettings>& Members();
};

struct RdpSettings {
  Field<std::string> LoadBalanceInfo;
  Field<HyperVSettings> HyperV;
  Field<bool> Console;
  Field<std::string> Security;
  Field<bool> LegacyTLS;
  Field<std::string> CertPolicy;
  Field<bool> NetworkAutoDetect;
  Field<std::string> ConnectionType;
  Field<std::string> Domain;
  Field<bool> RestrictedAdmin;
  Field<bool> RemoteCredentialGuard;
  Field<SmartcardSettings> Smartcard;
  Field<RemoteAppSettings> RemoteApp;
  Field<bool> GFX;
  Field<bool> H264;
  Field<bool> AVC444;
  Field<bool> RemoteFX;
  Field<bool> GFXProgressive;
  Field<bool> GFXThinClient;
  Field<bool> GFXSmallCache;
  Field<std::string> HWDecode;
  Field<ExperienceBlock> Experience;
  Field<TimeoutSettings> Timeouts;
  Field<AutoReconnectSettings> AutoReconnect;
  Field<std::string> LogLevel;
  bool operator==(const RdpSettings&) const = default;
  static const json::LenientMembers<RdpSettings>& Members();
};

struct VNCTLSSettings {
  std::string Mode;
  std::string CertPolicy;
  bool operator==(const VNCTLSSettings&) const = default;
  static const json::LenientMembers<VNCTLSSettings>& Members();
};

// The SSH profile a VNC connection is tunnelled through; local only.
struct VNCSshTunnel {
  profile::Id ProfileID;
  bool operator==(const VNCSshTunnel&) const = default;
  static const json::LenientMembers<VNCSshTunnel>& Members();
};

// A tunnel block that says a tunnel is used, not which profile.
struct SafeVNCSshTunnel {
  bool operator==(const SafeVNCSshTunnel&) const = default;
  static const json::LenientMembers<SafeVNCSshTunnel>& Members();
};

struct SafeTimeoutSettings {
  Field<profile::Integer> ConnectMS;
  Field<profile::Integer> ReadMS;
  bool operator==(const SafeTimeoutSettings&) const = default;
  static const json::LenientMembers<SafeTimeoutSettings>& Members();
};

struct VncSettings {
  Field<std::string> Encryption;
  Field<VNCTLSSettings> TLS;
  Field<VNCSshTunnel> SSHTunnel;
  Field<TimeoutSettings> Timeouts;
  Field<std::string> AuthMethods;
  Field<std::vector<std::string>> PreferredEncodings;
  Field<profile::Integer> Compression;
  Field<IntegerOrOff> JPEGQuality;
  Field<std::string> ColorDepth;
  Field<std::string> ContinuousUpdates;
  Field<bool> DesktopResize;
  Field<bool> ViewOnly;
  Field<std::string> Cursor;
  Field<bool> ScrollAsWheel;
  Field<bool> Shared;
  bool operator==(const VncSettings&) const = default;
  static const json::LenientMembers<VncSettings>& Members();
};

// The VNC block without the tunnel profile and the TCP acknowledgement timeout.
struct SafeVncSettings {
  Field<std::string> Encryption;
  Field<VNCTLSSettings> TLS;
  Field<SafeVNCSshTunnel> SSHTunnel;
  Field<SafeTimeoutSettings> Timeouts;
  Field<std::string> AuthMethods;
  Field<std::vector<std::string>> PreferredEncodings;
  Field<profile::Integer> Compression;
  Field<IntegerOrOff> JPEGQuality;
  Field<std::string> ColorDepth;
  Field<std::string> ContinuousUpdates;
  Field<bool> DesktopResize;
  Field<bool> ViewOnly;
  Field<std::string> Cursor;
  Field<bool> ScrollAsWheel;
  Field<bool> Shared;
  bool operator==(const SafeVncSettings&) const = default;
  static const json::LenientMembers<SafeVncSettings>& Members();
};

struct KeepaliveSettings {
  Field<profile::Integer> IntervalS;
  Field<profile::Integer> MaxMissed;
  bool operator==(const KeepaliveSettings&) const = default;
  static const json::LenientMembers<KeepaliveSettings>& Members();
};

struct SSHAgentSettings {
  Field<bool> Use;
  Field<bool> Forward;
  bool operator==(const SSHAgentSettings&) const = default;
  static const json::LenientMembers<SSHAgentSettings>& Members();
};

struct SSHFont {
  std::string Family;
  profile::Integer Size = 0;
  bool operator==(const SSHFont&) const = default;
  static const json::LenientMembers<SSHFont>& Members();
};

struct SFTPSettings {
  bool Enabled = false;
  std::string StartDir;
  bool operator==(const SFTPSettings&) const = default;
  static const json::LenientMembers<SFTPSettings>& Members();
};

struct Forward {
  std::string Bind;
  profile::Port Port = 0;
  std::string Host;
  profile::Port HostPort = 0;
  bool operator==(const Forward&) const = default;
  static const json::LenientMembers<Forward>& Members();
};

struct DynamicForward {
  std::string Bind;
  profile::Port Port = 0;
  bool operator==(const DynamicForward&) const = default;
  static const json::LenientMembers<DynamicForward>& Members();
};

struct SshSettings {
  Field<std::string> HostKeyPolicy;
  Field<std::string> KnownHostsScope;
  Field<std::vector<Id>> JumpHosts;
  Field<std::string> ProxyCommand;
  Field<KeepaliveSettings> Keepalive;
  Field<bool> Compression;
  Field<SSHAgentSettings> Agent;
  Field<std::vector<CredentialRef>> Certificates;
  Field<std::vector<std::string>> AuthOrder;
  Field<std::string> Term;
  Field<IntegerOrAuto> Cols;
  Field<IntegerOrAuto> Rows;
  Field<SSHFont> Font;
  Field<std::string> Theme;
  Field<profile::Integer> Scrollback;
  Field<std::string> Bell;
  Field<std::string> CursorStyle;
  Field<bool> CopyOnSelect;
  Field<bool> PasteConfirmMultiline;
  Field<std::string> StartupCommand;
  Field<std::string> Shell;
  Field<std::map<std::string, std::string>> LocaleEnv;
  Field<std::vector<Forward>> Local;
  Field<std::vector<Forward>> Remote;
  Field<std::vector<DynamicForward>> Dynamic;
  Field<std::string> X11;
  Field<SFTPSettings> SFTP;
  bool operator==(const SshSettings&) const = default;
  static const json::LenientMembers<SshSettings>& Members();
};

// The SSH block without the proxy command and the locale environment.
struct SafeSshSettings {
  Field<std::string> HostKeyPolicy;
  Field<std::string> KnownHostsScope;
  Field<std::vector<Id>> JumpHosts;
  Field<KeepaliveSettings> Keepalive;
  Field<bool> Compression;
  Field<SSHAgentSettings> Agent;
  Field<std::vector<CredentialRef>> Certificates;
  Field<std::vector<std::string>> AuthOrder;
  Field<std::string> Term;
  Field<IntegerOrAuto> Cols;
  Field<IntegerOrAuto> Rows;
  Field<SSHFont> Font;
  Field<std::string> Theme;
  Field<profile::Integer> Scrollback;
  Field<std::string> Bell;
  Field<std::string> CursorStyle;
  Field<bool> CopyOnSelect;
  Field<bool> PasteConfirmMultiline;
  Field<std::string> StartupCommand;
  Field<std::string> Shell;
  Field<std::vector<Forward>> Local;
  Field<std::vector<Forward>> Remote;
  Field<std::vector<DynamicForward>> Dynamic;
  Field<std::string> X11;
  Field<SFTPSettings> SFTP;
  bool operator==(const SafeSshSettings&) const = default;
  static const json::LenientMembers<SafeSshSettings>& Members();
};

struct StreamFocus {
  bool Enabled = false;
  double ZoomFactor = 0;
  std::string Follow;
  bool operator==(const StreamFocus&) const = default;
  static const json::LenientMembers<StreamFocus>& Members();
};

struct StreamGamepad {
  Field<bool> Enabled;
  std::string Profile;
  bool operator==(const StreamGamepad&) const = default;
  static const json::LenientMembers<StreamGamepad>& Members();
};

struct StreamBitrate {
  std::string Mode;
  Field<profile::Integer> MaxKbps;
  bool operator==(const StreamBitrate&) const = default;
  static const json::LenientMembers<StreamBitrate>& Members();
};

struct StreamFPS {
  profile::Integer Target = 0;
  bool operator==(const StreamFPS&) const = default;
  static const json::LenientMembers<StreamFPS>& Members();
};

struct KivStreamSettings {
  Field<StreamFocus> Focus;
  Field<StreamGamepad> Gamepad;
  Field<bool> ViewOnly;
  Field<StreamBitrate> Bitrate;
  Field<StreamFPS> FPS;
  bool operator==(const KivStreamSettings&) const = default;
  static const json::LenientMembers<KivStreamSettings>& Members();
};

struct SpiceSettings {
  std::string Handler;
  Field<std::string> CustomPath;
  Field<std::string> ProxyOverride;
  bool Fullscreen = false;
  bool operator==(const SpiceSettings&) const = default;
  static const json::LenientMembers<SpiceSettings>& Members();
};

// The Spice block without the local custom path.
struct SafeSpiceSettings {
  std::string Handler;
  Field<std::string> ProxyOverride;
  bool Fullscreen = false;
  bool operator==(const SafeSpiceSettings&) const = default;
  static const json::LenientMembers<SafeSpiceSettings>& Members();
};

struct ProxmoxSettings {
  Field<std::string> ConsoleType;
  Field<SpiceSettings> Spice;
  Field<std::vector<std::string>> AllowedActions;
  bool operator==(const ProxmoxSettings&) const = default;
  static const json::LenientMembers<ProxmoxSettings>& Members();
};

struct SafeProxmoxSettings {
  Field<std::string> ConsoleType;
  Field<SafeSpiceSettings> Spice;
  Field<std::vector<std::string>> AllowedActions;
  bool operator==(const SafeProxmoxSettings&) const = default;
  static const json::LenientMembers<SafeProxmoxSettings>& Members();
};

// Every setting of a saved connection, by block; each block absent, null or present.
struct SettingsDoc {
  Field<DisplayBlock> Display;
  Field<InputBlock> Input;
  Field<ClipboardBlock> Clipboard;
  Field<AudioBlock> Audio;
  Field<TelemetryBlock> Telemetry;
  Field<GatewayBlock> Gateway;
  Field<RedirectBlock> Redirect;
  Field<RdpSettings> RDP;
  Field<VncSettings> VNC;
  Field<SshSettings> SSH;
  Field<KivStreamSettings> Kiv;
  Field<ProxmoxSettings> Proxmox;
  Field<VoiceBlock> Voice;
  bool operator==(const SettingsDoc&) const = default;
  static const json::LenientMembers<SettingsDoc>& Members();
};

// The settings document without the members that stay on the device.
struct SafeSettingsDoc {
  Field<SafeDisplayBlock> Display;
  Field<InputBlock> Input;
  Field<ClipboardBlock> Clipboard;
  Field<AudioBlock> Audio;
  Field<TelemetryBlock> Telemetry;
  Field<GatewayBlock> Gateway;
  Field<RedirectBlock> Redirect;
  Field<RdpSettings> RDP;
  Field<SafeVncSettings> VNC;
  Field<SafeSshSettings> SSH;
  Field<KivStreamSettings> Kiv;
  Field<SafeProxmoxSettings> Proxmox;
  Field<VoiceBlock> Voice;
  bool operator==(const SafeSettingsDoc&) const = default;
  static const json::LenientMembers<SafeSettingsDoc>& Members();
};

// The eight blocks a current stream profile carries.
struct StreamEphemeralSettings {
  Field<DisplayBlock> Display;
  Field<InputBlock> Input;
  Field<ClipboardBlock> Clipboard;
  Field<AudioBlock> Audio;
  Field<TelemetryBlock> Telemetry;
  Field<RedirectBlock> Redirect;
  Field<KivStreamSettings> Kiv;
  Field<VoiceBlock> Voice;
  bool operator==(const StreamEphemeralSettings&) const = default;
  static const json::LenientMembers<StreamEphemeralSettings>& Members();
};

// The eight stream blocks, the display block in its safe form.
struct StreamEphemeralSafeSettings {
  Field<SafeDisplayBlock> Display;
  Field<InputBlock> Input;
  Field<ClipboardBlock> Clipboard;
  Field<AudioBlock> Audio;
  Field<TelemetryBlock> Telemetry;
  Field<RedirectBlock> Redirect;
  Field<KivStreamSettings> Kiv;
  Field<VoiceBlock> Voice;
  bool operator==(const StreamEphemeralSafeSettings&) const = default;
  static const json::LenientMembers<StreamEphemeralSafeSettings>& Members();
};

// The settings a folder gives the profiles inside it, one document per provider.
struct FolderDefaults {
  Field<SettingsDoc> RDP;
  Field<SettingsDoc> VNC;
  Field<SettingsDoc> SSH;
  Field<SettingsDoc> Stream;
  Field<SettingsDoc> Proxmox;
  Field<SettingsDoc> AVD;
  Field<SettingsDoc> Windows365;
  bool operator==(const FolderDefaults&) const = default;
  static const json::LenientMembers<FolderDefaults>& Members();
};

struct SafeFolderDefaults {
  Field<SafeSettingsDoc> RDP;
  Field<SafeSettingsDoc> VNC;
  Field<SafeSettingsDoc> SSH;
  Field<SafeSettingsDoc> Stream;
  Field<SafeSettingsDoc> Proxmox;
  Field<SafeSettingsDoc> AVD;
  Field<SafeSettingsDoc> Windows365;
  bool operator==(const SafeFolderDefaults&) const = default;
  static const json::LenientMembers<SafeFolderDefaults>& Members();
};

}  // namespace kiv::clients::profile
