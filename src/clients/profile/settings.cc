#include "clients/profile/settings.h"

namespace kiv::clients::profile {

const json::LenientMembers<FixedDisplay>& FixedDisplay::Members() {
  static const json::LenientMembers<FixedDisplay> t{
      json::Plain<&FixedDisplay::Width>("w"),
      json::Plain<&FixedDisplay::Height>("h"),
  };
  return t;
}

const json::LenientMembers<MonitorSelection>& MonitorSelection::Members() {
  static const json::LenientMembers<MonitorSelection> t{
      json::Plain<&MonitorSelection::Mode>("mode"),
      json::Plain<&MonitorSelection::IDs>("ids"),
  };
  return t;
}

const json::LenientMembers<SafeMonitorSelection>& SafeMonitorSelection::Members() {
  static const json::LenientMembers<SafeMonitorSelection> t{
      json::Plain<&SafeMonitorSelection::Mode>("mode"),
  };
  return t;
}

const json::LenientMembers<DisplayBlock>& DisplayBlock::Members() {
  static const json::LenientMembers<DisplayBlock> t{
      json::ThreeState<&DisplayBlock::Mode>("mode"),
      json::ThreeState<&DisplayBlock::Fixed>("fixed"),
      json::ThreeState<&DisplayBlock::ColorDepth>("colorDepth"),
      json::ThreeState<&DisplayBlock::Scaling>("scaling"),
      json::ThreeState<&DisplayBlock::SmartSizing>("smartSizing"),
      json::ThreeState<&DisplayBlock::Monitors>("monitors"),
      json::ThreeState<&DisplayBlock::StartMonitor>("startMonitor"),
      json::ThreeState<&DisplayBlock::HiDPIPolicy>("hiDpiPolicy"),
  };
  return t;
}

const json::LenientMembers<SafeDisplayBlock>& SafeDisplayBlock::Members() {
  static const json::LenientMembers<SafeDisplayBlock> t{
      json::ThreeState<&SafeDisplayBlock::Mode>("mode"),
      json::ThreeState<&SafeDisplayBlock::Fixed>("fixed"),
      json::ThreeState<&SafeDisplayBlock::ColorDepth>("colorDepth"),
      json::ThreeState<&SafeDisplayBlock::Scaling>("scaling"),
      json::ThreeState<&SafeDisplayBlock::SmartSizing>("smartSizing"),
      json::ThreeState<&SafeDisplayBlock::Monitors>("monitors"),
      json::ThreeState<&SafeDisplayBlock::StartMonitor>("startMonitor"),
      json::ThreeState<&SafeDisplayBlock::HiDPIPolicy>("hiDpiPolicy"),
  };
  return t;
}

const json::LenientMembers<MouseInput>& MouseInput::Members() {
  static const json::LenientMembers<MouseInput> t{
      json::ThreeState<&MouseInput::ScrollInvert>("scrollInvert"),
      json::ThreeState<&MouseInput::MiddleClickPaste>("middleClickPaste"),
  };
  return t;
}

const json::LenientMembers<TouchInput>& TouchInput::Members() {
  static const json::LenientMembers<TouchInput> t{
      json::ThreeState<&TouchInput::Enabled>("enabled"),
      json::ThreeState<&TouchInput::Gestures>("gestures"),
  };
  return t;
}

const json::LenientMembers<GamepadInput>& GamepadInput::Members() {
  static const json::LenientMembers<GamepadInput> t{
      json::ThreeState<&GamepadInput::Enabled>("enabled"),
  };
  return t;
}

const json::LenientMembers<InputBlock>& InputBlock::Members() {
  static const json::LenientMembers<InputBlock> t{
      json::ThreeState<&InputBlock::KeyboardLayout>("keyboardLayout"),
      json::ThreeState<&InputBlock::UnicodeInput>("unicodeInput"),
      json::ThreeState<&InputBlock::GrabKeys>("grabKeys"),
      json::ThreeState<&InputBlock::Mouse>("mouse"),
      json::ThreeState<&InputBlock::Touch>("touch"),
      json::ThreeState<&InputBlock::Gamepad>("gamepad"),
  };
  return t;
}

const json::LenientMembers<ClipboardBlock>& ClipboardBlock::Members() {
  static const json::LenientMembers<ClipboardBlock> t{
      json::ThreeState<&ClipboardBlock::Enabled>("enabled"),
      json::ThreeState<&ClipboardBlock::Direction>("direction"),
      json::ThreeState<&ClipboardBlock::Files>("files"),
  };
  return t;
}

const json::LenientMembers<AudioBlock>& AudioBlock::Members() {
  static const json::LenientMembers<AudioBlock> t{
      json::ThreeState<&AudioBlock::Playback>("playback"),
      json::ThreeState<&AudioBlock::Capture>("capture"),
  };
  return t;
}

const json::LenientMembers<TelemetryBlock>& TelemetryBlock::Members() {
  static const json::LenientMembers<TelemetryBlock> t{
      json::ThreeState<&TelemetryBlock::QoE>("qoe"),
  };
  return t;
}

const json::LenientMembers<VoiceBlock>& VoiceBlock::Members() {
  static const json::LenientMembers<VoiceBlock> t{
      json::ThreeState<&VoiceBlock::Enabled>("enabled"),
      json::ThreeState<&VoiceBlock::Language>("language"),
      json::ThreeState<&VoiceBlock::STTSampleRate>("sttSampleRate"),
      json::ThreeState<&VoiceBlock::SilenceTimeoutMS>("silenceTimeoutMs"),
      json::ThreeState<&VoiceBlock::TTSEnabled>("ttsEnabled"),
      json::ThreeState<&VoiceBlock::TTSVoice>("ttsVoice"),
  };
  return t;
}

const json::LenientMembers<GatewayBlock>& GatewayBlock::Members() {
  static const json::LenientMembers<GatewayBlock> t{
      json::ThreeState<&GatewayBlock::Mode>("mode"),
      json::ThreeState<&GatewayBlock::Host>("host"),
      json::ThreeState<&GatewayBlock::Port>("port"),
      json::ThreeState<&GatewayBlock::Transport>("transport"),
      json::ThreeState<&GatewayBlock::BypassLocal>("bypassLocal"),
      json::ThreeState<&GatewayBlock::Credential>("credential"),
  };
  return t;
}

const json::LenientMembers<DriveRedirect>& DriveRedirect::Members() {
  static const json::LenientMembers<DriveRedirect> t{
      json::Plain<&DriveRedirect::Path>("path"),
      json::ThreeState<&DriveRedirect::Name>("name"),
  };
  return t;
}

const json::LenientMembers<SerialRedirect>& SerialRedirect::Members() {
  static const json::LenientMembers<SerialRedirect> t{
      json::Plain<&SerialRedirect::Name>("name"),
      json::Plain<&SerialRedirect::Path>("path"),
  };
  return t;
}

const json::LenientMembers<USBDevice>& USBDevice::Members() {
  static const json::LenientMembers<USBDevice> t{
      json::Plain<&USBDevice::ID>("id"),
  };
  return t;
}

const json::LenientMembers<USBRedirect>& USBRedirect::Members() {
  static const json::LenientMembers<USBRedirect> t{
      json::Plain<&USBRedirect::Enabled>("enabled"),
      json::Plain<&USBRedirect::Devices>("devices"),
  };
  return t;
}

const json::LenientMembers<RedirectBlock>& RedirectBlock::Members() {
  static const json::LenientMembers<RedirectBlock> t{
      json::ThreeState<&RedirectBlock::Drives>("drives"),
      json::ThreeState<&RedirectBlock::Printers>("printers"),
      json::ThreeState<&RedirectBlock::Smartcards>("smartcards"),
      json::ThreeState<&RedirectBlock::USB>("usb"),
      json::ThreeState<&RedirectBlock::Camera>("camera"),
      json::ThreeState<&RedirectBlock::Serial>("serial"),
  };
  return t;
}

const json::LenientMembers<HyperVSettings>& HyperVSettings::Members() {
  static const json::LenientMembers<HyperVSettings> t{
      json::Plain<&HyperVSettings::VMID>("vmId"),
  };
  return t;
}

const json::LenientMembers<SmartcardSettings>& SmartcardSettings::Members() {
  static const json::LenientMembers<SmartcardSettings> t{
      json::Plain<&SmartcardSettings::Enabled>("enabled"),
  };
  return t;
}

const json::LenientMembers<RemoteAppSettings>& RemoteAppSettings::Members() {
  static const json::LenientMembers<RemoteAppSettings> t{
      json::Plain<&RemoteAppSettings::Enabled>("enabled"),
      json::Plain<&RemoteAppSettings::Program>("program"),
      json::Plain<&RemoteAppSettings::Args>("args"),
      json::Plain<&RemoteAppSettings::WorkDir>("workDir"),
  };
  return t;
}

const json::LenientMembers<ExperienceBlock>& ExperienceBlock::Members() {
  static const json::LenientMembers<ExperienceBlock> t{
      json::ThreeState<&ExperienceBlock::Wallpaper>("wallpaper"),
      json::ThreeState<&ExperienceBlock::Theming>("theming"),
      json::ThreeState<&ExperienceBlock::FullWindowDrag>("fullWindowDrag"),
      json::ThreeState<&ExperienceBlock::MenuAnimations>("menuAnimations"),
      json::ThreeState<&ExperienceBlock::FontSmoothing>("fontSmoothing"),
      json::ThreeState<&ExperienceBlock::DesktopComposition>("desktopComposition"),
  };
  return t;
}

const json::LenientMembers<TimeoutSettings>& TimeoutSettings::Members() {
  static const json::LenientMembers<TimeoutSettings> t{
      json::ThreeState<&TimeoutSettings::ConnectMS>("connectMs"),
      json::ThreeState<&TimeoutSettings::TCPAckMS>("tcpAckMs"),
      json::ThreeState<&TimeoutSettings::ReadMS>("readMs"),
  };
  return t;
}

const json::LenientMembers<AutoReconnectSettings>& AutoReconnectSettings::Members() {
  static const json::LenientMembers<AutoReconnectSettings> t{
      json::ThreeState<&AutoReconnectSettings::Enabled>("enabled"),
      json::ThreeState<&AutoReconnectSettings::MaxRetries>("maxRetries"),
  };
  return t;
}

const json::LenientMembers<RdpSettings>& RdpSettings::Members() {
  static const json::LenientMembers<RdpSettings> t{
      json::ThreeState<&RdpSettings::LoadBalanceInfo>("loadBalanceInfo"),
      json::ThreeState<&RdpSettings::HyperV>("hyperv"),
      json::ThreeState<&RdpSettings::Console>("console"),
      json::ThreeState<&RdpSettings::Security>("security"),
      json::ThreeState<&RdpSettings::LegacyTLS>("legacyTls"),
      json::ThreeState<&RdpSettings::CertPolicy>("certPolicy"),
      json::ThreeState<&RdpSettings::NetworkAutoDetect>("networkAutoDetect"),
      json::ThreeState<&RdpSettings::ConnectionType>("connectionType"),
      json::ThreeState<&RdpSettings::Domain>("domain"),
      json::ThreeState<&RdpSettings::RestrictedAdmin>("restrictedAdmin"),
      json::ThreeState<&RdpSettings::RemoteCredentialGuard>("remoteCredentialGuard"),
      json::ThreeState<&RdpSettings::Smartcard>("smartcard"),
      json::ThreeState<&RdpSettings::RemoteApp>("remoteApp"),
      json::ThreeState<&RdpSettings::GFX>("gfx"),
      json::ThreeState<&RdpSettings::H264>("h264"),
      json::ThreeState<&RdpSettings::AVC444>("avc444"),
      json::ThreeState<&RdpSettings::RemoteFX>("remotefx"),
      json::ThreeState<&RdpSettings::GFXProgressive>("gfxProgressive"),
      json::ThreeState<&RdpSettings::GFXThinClient>("gfxThinClient"),
      json::ThreeState<&RdpSettings::GFXSmallCache>("gfxSmallCache"),
      json::ThreeState<&RdpSettings::HWDecode>("hwDecode"),
      json::ThreeState<&RdpSettings::Experience>("experience"),
      json::ThreeState<&RdpSettings::Timeouts>("timeouts"),
      json::ThreeState<&RdpSettings::AutoReconnect>("autoReconnect"),
      json::ThreeState<&RdpSettings::LogLevel>("logLevel"),
  };
  return t;
}

const json::LenientMembers<VNCTLSSettings>& VNCTLSSettings::Members() {
  static const json::LenientMembers<VNCTLSSettings> t{
      json::Plain<&VNCTLSSettings::Mode>("mode"),
      json::Plain<&VNCTLSSettings::CertPolicy>("certPolicy"),
  };
  return t;
}

const json::LenientMembers<VNCSshTunnel>& VNCSshTunnel::Members() {
  static const json::LenientMembers<VNCSshTunnel> t{
      json::Plain<&VNCSshTunnel::ProfileID>("profileId"),
  };
  return t;
}

const json::LenientMembers<SafeVNCSshTunnel>& SafeVNCSshTunnel::Members() {
  static const json::LenientMembers<SafeVNCSshTunnel> t{
  };
  return t;
}

const json::LenientMembers<SafeTimeoutSettings>& SafeTimeoutSettings::Members() {
  static const json::LenientMembers<SafeTimeoutSettings> t{
      json::ThreeState<&SafeTimeoutSettings::ConnectMS>("connectMs"),
      json::ThreeState<&SafeTimeoutSettings::ReadMS>("readMs"),
  };
  return t;
}

const json::LenientMembers<VncSettings>& VncSettings::Members() {
  static const json::LenientMembers<VncSettings> t{
      json::ThreeState<&VncSettings::Encryption>("encryption"),
      json::ThreeState<&VncSettings::TLS>("tls"),
      json::ThreeState<&VncSettings::SSHTunnel>("sshTunnel"),
      json::ThreeState<&VncSettings::Timeouts>("timeouts"),
      json::ThreeState<&VncSettings::AuthMethods>("authMethods"),
      json::ThreeState<&VncSettings::PreferredEncodings>("preferredEncodings"),
      json::ThreeState<&VncSettings::Compression>("compression"),
      json::ThreeState<&VncSettings::JPEGQuality>("jpegQuality"),
      json::ThreeState<&VncSettings::ColorDepth>("colorDepth"),
      json::ThreeState<&VncSettings::ContinuousUpdates>("continuousUpdates"),
      json::ThreeState<&VncSettings::DesktopResize>("desktopResize"),
      json::ThreeState<&VncSettings::ViewOnly>("viewOnly"),
      json::ThreeState<&VncSettings::Cursor>("cursor"),
      json::ThreeState<&VncSettings::ScrollAsWheel>("scrollAsWheel"),
      json::ThreeState<&VncSettings::Shared>("shared"),
  };
  return t;
}

const json::LenientMembers<SafeVncSettings>& SafeVncSettings::Members() {
  static const json::LenientMembers<SafeVncSettings> t{
      json::ThreeState<&SafeVncSettings::Encryption>("encryption"),
      json::ThreeState<&SafeVncSettings::TLS>("tls"),
      json::ThreeState<&SafeVncSettings::SSHTunnel>("sshTunnel"),
      json::ThreeState<&SafeVncSettings::Timeouts>("timeouts"),
      json::ThreeState<&SafeVncSettings::AuthMethods>("authMethods"),
      json::ThreeState<&SafeVncSettings::PreferredEncodings>("preferredEncodings"),
      json::ThreeState<&SafeVncSettings::Compression>("compression"),
      json::ThreeState<&SafeVncSettings::JPEGQuality>("jpegQuality"),
      json::ThreeState<&SafeVncSettings::ColorDepth>("colorDepth"),
      json::ThreeState<&SafeVncSettings::ContinuousUpdates>("continuousUpdates"),
      json::ThreeState<&SafeVncSettings::DesktopResize>("desktopResize"),
      json::ThreeState<&SafeVncSettings::ViewOnly>("viewOnly"),
      json::ThreeState<&SafeVncSettings::Cursor>("cursor"),
      json::ThreeState<&SafeVncSettings::ScrollAsWheel>("scrollAsWheel"),
      json::ThreeState<&SafeVncSettings::Shared>("shared"),
  };
  return t;
}

const json::LenientMembers<KeepaliveSettings>& KeepaliveSettings::Members() {
  static const json::LenientMembers<KeepaliveSettings> t{
      json::ThreeState<&KeepaliveSettings::IntervalS>("intervalS"),
      json::ThreeState<&KeepaliveSettings::MaxMissed>("maxMissed"),
  };
  return t;
}

const json::LenientMembers<SSHAgentSettings>& SSHAgentSettings::Members() {
  static const json::LenientMembers<SSHAgentSettings> t{
      json::ThreeState<&SSHAgentSettings::Use>("use"),
      json::ThreeState<&SSHAgentSettings::Forward>("forward"),
  };
  return t;
}

const json::LenientMembers<SSHFont>& SSHFont::Members() {
  static const json::LenientMembers<SSHFont> t{
      json::Plain<&SSHFont::Family>("family"),
      json::Plain<&SSHFont::Size>("size"),
  };
  return t;
}

const json::LenientMembers<SFTPSettings>& SFTPSettings::Members() {
  static const json::LenientMembers<SFTPSettings> t{
      json::Plain<&SFTPSettings::Enabled>("enabled"),
      json::Plain<&SFTPSettings::StartDir>("startDir"),
  };
  return t;
}

const json::LenientMembers<Forward>& Forward::Members() {
  static const json::LenientMembers<Forward> t{
      json::Plain<&Forward::Bind>("bind"),
      json::Plain<&Forward::Port>("port"),
      json::Plain<&Forward::Host>("host"),
      json::Plain<&Forward::HostPort>("hostPort"),
  };
  return t;
}

const json::LenientMembers<DynamicForward>& DynamicForward::Members() {
  static const json::LenientMembers<DynamicForward> t{
      json::Plain<&DynamicForward::Bind>("bind"),
      json::Plain<&DynamicForward::Port>("port"),
  };
  return t;
}

const json::LenientMembers<SshSettings>& SshSettings::Members() {
  static const json::LenientMembers<SshSettings> t{
      json::ThreeState<&SshSettings::HostKeyPolicy>("hostKeyPolicy"),
      json::ThreeState<&SshSettings::KnownHostsScope>("knownHostsScope"),
      json::ThreeState<&SshSettings::JumpHosts>("jumpHosts"),
      json::ThreeState<&SshSettings::ProxyCommand>("proxyCommand"),
      json::ThreeState<&SshSettings::Keepalive>("keepalive"),
      json::ThreeState<&SshSettings::Compression>("compression"),
      json::ThreeState<&SshSettings::Agent>("agent"),
      json::ThreeState<&SshSettings::Certificates>("certificates"),
      json::ThreeState<&SshSettings::AuthOrder>("authOrder"),
      json::ThreeState<&SshSettings::Term>("term"),
      json::ThreeState<&SshSettings::Cols>("cols"),
      json::ThreeState<&SshSettings::Rows>("rows"),
      json::ThreeState<&SshSettings::Font>("font"),
      json::ThreeState<&SshSettings::Theme>("theme"),
      json::ThreeState<&SshSettings::Scrollback>("scrollback"),
      json::ThreeState<&SshSettings::Bell>("bell"),
      json::ThreeState<&SshSettings::CursorStyle>("cursorStyle"),
      json::ThreeState<&SshSettings::CopyOnSelect>("copyOnSelect"),
      json::ThreeState<&SshSettings::PasteConfirmMultiline>("pasteConfirmMultiline"),
      json::ThreeState<&SshSettings::StartupCommand>("startupCommand"),
      json::ThreeState<&SshSettings::Shell>("shell"),
      json::ThreeState<&SshSettings::LocaleEnv>("localeEnv"),
      json::ThreeState<&SshSettings::Local>("local"),
      json::ThreeState<&SshSettings::Remote>("remote"),
      json::ThreeState<&SshSettings::Dynamic>("dynamic"),
      json::ThreeState<&SshSettings::X11>("x11"),
      json::ThreeState<&SshSettings::SFTP>("sftp"),
  };
  return t;
}

const json::LenientMembers<SafeSshSettings>& SafeSshSettings::Members() {
  static const json::LenientMembers<SafeSshSettings> t{
      json::ThreeState<&SafeSshSettings::HostKeyPolicy>("hostKeyPolicy"),
      json::ThreeState<&SafeSshSettings::KnownHostsScope>("knownHostsScope"),
      json::ThreeState<&SafeSshSettings::JumpHosts>("jumpHosts"),
      json::ThreeState<&SafeSshSettings::Keepalive>("keepalive"),
      json::ThreeState<&SafeSshSettings::Compression>("compression"),
      json::ThreeState<&SafeSshSettings::Agent>("agent"),
      json::ThreeState<&SafeSshSettings::Certificates>("certificates"),
      json::ThreeState<&SafeSshSettings::AuthOrder>("authOrder"),
      json::ThreeState<&SafeSshSettings::Term>("term"),
      json::ThreeState<&SafeSshSettings::Cols>("cols"),
      json::ThreeState<&SafeSshSettings::Rows>("rows"),
      json::ThreeState<&SafeSshSettings::Font>("font"),
      json::ThreeState<&SafeSshSettings::Theme>("theme"),
      json::ThreeState<&SafeSshSettings::Scrollback>("scrollback"),
      json::ThreeState<&SafeSshSettings::Bell>("bell"),
      json::ThreeState<&SafeSshSettings::CursorStyle>("cursorStyle"),
      json::ThreeState<&SafeSshSettings::CopyOnSelect>("copyOnSelect"),
      json::ThreeState<&SafeSshSettings::PasteConfirmMultiline>("pasteConfirmMultiline"),
      json::ThreeState<&SafeSshSettings::StartupCommand>("startupCommand"),
      json::ThreeState<&SafeSshSettings::Shell>("shell"),
      json::ThreeState<&SafeSshSettings::Local>("local"),
      json::ThreeState<&SafeSshSettings::Remote>("remote"),
      json::ThreeState<&SafeSshSettings::Dynamic>("dynamic"),
      json::ThreeState<&SafeSshSettings::X11>("x11"),
      json::ThreeState<&SafeSshSettings::SFTP>("sftp"),
  };
  return t;
}

const json::LenientMembers<StreamFocus>& StreamFocus::Members() {
  static const json::LenientMembers<StreamFocus> t{
      json::Plain<&StreamFocus::Enabled>("enabled"),
      json::Plain<&StreamFocus::ZoomFactor>("zoomFactor"),
      json::Plain<&StreamFocus::Follow>("follow"),
  };
  return t;
}

const json::LenientMembers<StreamGamepad>& StreamGamepad::Members() {
  static const json::LenientMembers<StreamGamepad> t{
      json::ThreeStateAlways<&StreamGamepad::Enabled>("enabled"),
      json::Plain<&StreamGamepad::Profile>("profile"),
  };
  return t;
}

const json::LenientMembers<StreamBitrate>& StreamBitrate::Members() {
  static const json::LenientMembers<StreamBitrate> t{
      json::Plain<&StreamBitrate::Mode>("mode"),
      json::ThreeState<&StreamBitrate::MaxKbps>("maxKbps"),
  };
  return t;
}

const json::LenientMembers<StreamFPS>& StreamFPS::Members() {
  static const json::LenientMembers<StreamFPS> t{
      json::Plain<&StreamFPS::Target>("target"),
  };
  return t;
}

const json::LenientMembers<KivStreamSettings>& KivStreamSettings::Members() {
  static const json::LenientMembers<KivStreamSettings> t{
      json::ThreeState<&KivStreamSettings::Focus>("focus"),
      json::ThreeState<&KivStreamSettings::Gamepad>("gamepad"),
      json::ThreeState<&KivStreamSettings::ViewOnly>("viewOnly"),
      json::ThreeState<&KivStreamSettings::Bitrate>("bitrate"),
      json::ThreeState<&KivStreamSettings::FPS>("fps"),
  };
  return t;
}

const json::LenientMembers<SpiceSettings>& SpiceSettings::Members() {
  static const json::LenientMembers<SpiceSettings> t{
      json::Plain<&SpiceSettings::Handler>("handler"),
      json::ThreeState<&SpiceSettings::CustomPath>("customPath"),
      json::ThreeStateAlways<&SpiceSettings::ProxyOverride>("proxyOverride"),
      json::Plain<&SpiceSettings::Fullscreen>("fullscreen"),
  };
  return t;
}

const json::LenientMembers<SafeSpiceSettings>& SafeSpiceSettings::Members() {
  static const json::LenientMembers<SafeSpiceSettings> t{
      json::Plain<&SafeSpiceSettings::Handler>("handler"),
      json::ThreeStateAlways<&SafeSpiceSettings::ProxyOverride>("proxyOverride"),
      json::Plain<&SafeSpiceSettings::Fullscreen>("fullscreen"),
  };
  return t;
}

const json::LenientMembers<ProxmoxSettings>& ProxmoxSettings::Members() {
  static const json::LenientMembers<ProxmoxSettings> t{
      json::ThreeState<&ProxmoxSettings::ConsoleType>("consoleType"),
      json::ThreeState<&ProxmoxSettings::Spice>("spice"),
      json::ThreeState<&ProxmoxSettings::AllowedActions>("allowedActions"),
  };
  return t;
}

const json::LenientMembers<SafeProxmoxSettings>& SafeProxmoxSettings::Members() {
  static const json::LenientMembers<SafeProxmoxSettings> t{
      json::ThreeState<&SafeProxmoxSettings::ConsoleType>("consoleType"),
      json::ThreeState<&SafeProxmoxSettings::Spice>("spice"),
      json::ThreeState<&SafeProxmoxSettings::AllowedActions>("allowedActions"),
  };
  return t;
}

const json::LenientMembers<SettingsDoc>& SettingsDoc::Members() {
  static const json::LenientMembers<SettingsDoc> t{
      json::ThreeState<&SettingsDoc::Display>("display"),
      json::ThreeState<&SettingsDoc::Input>("input"),
      json::ThreeState<&SettingsDoc::Clipboard>("clipboard"),
      json::ThreeState<&SettingsDoc::Audio>("audio"),
      json::ThreeState<&SettingsDoc::Telemetry>("telemetry"),
      json::ThreeState<&SettingsDoc::Gateway>("gateway"),
      json::ThreeState<&SettingsDoc::Redirect>("redirect"),
      json::ThreeState<&SettingsDoc::RDP>("rdp"),
      json::ThreeState<&SettingsDoc::VNC>("vnc"),
      json::ThreeState<&SettingsDoc::SSH>("ssh"),
      json::ThreeState<&SettingsDoc::Kiv>("kiv"),
      json::ThreeState<&SettingsDoc::Proxmox>("proxmox"),
      json::ThreeState<&SettingsDoc::Voice>("voice"),
  };
  return t;
}

const json::LenientMembers<SafeSettingsDoc>& SafeSettingsDoc::Members() {
  static const json::LenientMembers<SafeSettingsDoc> t{
      json::ThreeState<&SafeSettingsDoc::Display>("display"),
      json::ThreeState<&SafeSettingsDoc::Input>("input"),
      json::ThreeState<&SafeSettingsDoc::Clipboard>("clipboard"),
      json::ThreeState<&SafeSettingsDoc::Audio>("audio"),
      json::ThreeState<&SafeSettingsDoc::Telemetry>("telemetry"),
      json::ThreeState<&SafeSettingsDoc::Gateway>("gateway"),
      json::ThreeState<&SafeSettingsDoc::Redirect>("redirect"),
      json::ThreeState<&SafeSettingsDoc::RDP>("rdp"),
      json::ThreeState<&SafeSettingsDoc::VNC>("vnc"),
      json::ThreeState<&SafeSettingsDoc::SSH>("ssh"),
      json::ThreeState<&SafeSettingsDoc::Kiv>("kiv"),
      json::ThreeState<&SafeSettingsDoc::Proxmox>("proxmox"),
      json::ThreeState<&SafeSettingsDoc::Voice>("voice"),
  };
  return t;
}

const json::LenientMembers<StreamEphemeralSettings>& StreamEphemeralSettings::Members() {
  static const json::LenientMembers<StreamEphemeralSettings> t{
      json::ThreeState<&StreamEphemeralSettings::Display>("display"),
      json::ThreeState<&StreamEphemeralSettings::Input>("input"),
      json::ThreeState<&StreamEphemeralSettings::Clipboard>("clipboard"),
      json::ThreeState<&StreamEphemeralSettings::Audio>("audio"),
      json::ThreeState<&StreamEphemeralSettings::Telemetry>("telemetry"),
      json::ThreeState<&StreamEphemeralSettings::Redirect>("redirect"),
      json::ThreeState<&StreamEphemeralSettings::Kiv>("kiv"),
      json::ThreeState<&StreamEphemeralSettings::Voice>("voice"),
  };
  return t;
}

const json::LenientMembers<StreamEphemeralSafeSettings>& StreamEphemeralSafeSettings::Members() {
  static const json::LenientMembers<StreamEphemeralSafeSettings> t{
      json::ThreeState<&StreamEphemeralSafeSettings::Display>("display"),
      json::ThreeState<&StreamEphemeralSafeSettings::Input>("input"),
      json::ThreeState<&StreamEphemeralSafeSettings::Clipboard>("clipboard"),
      json::ThreeState<&StreamEphemeralSafeSettings::Audio>("audio"),
      json::ThreeState<&StreamEphemeralSafeSettings::Telemetry>("telemetry"),
      json::ThreeState<&StreamEphemeralSafeSettings::Redirect>("redirect"),
      json::ThreeState<&StreamEphemeralSafeSettings::Kiv>("kiv"),
      json::ThreeState<&StreamEphemeralSafeSettings::Voice>("voice"),
  };
  return t;
}

const json::LenientMembers<FolderDefaults>& FolderDefaults::Members() {
  static const json::LenientMembers<FolderDefaults> t{
      json::ThreeState<&FolderDefaults::RDP>("rdp"),
      json::ThreeState<&FolderDefaults::VNC>("vnc"),
      json::ThreeState<&FolderDefaults::SSH>("ssh"),
      json::ThreeState<&FolderDefaults::Stream>("stream"),
      json::ThreeState<&FolderDefaults::Proxmox>("proxmox"),
      json::ThreeState<&FolderDefaults::AVD>("avd"),
      json::ThreeState<&FolderDefaults::Windows365>("windows365"),
  };
  return t;
}

const json::LenientMembers<SafeFolderDefaults>& SafeFolderDefaults::Members() {
  static const json::LenientMembers<SafeFolderDefaults> t{
      json::ThreeState<&SafeFolderDefaults::RDP>("rdp"),
      json::ThreeState<&SafeFolderDefaults::VNC>("vnc"),
      json::ThreeState<&SafeFolderDefaults::SSH>("ssh"),
      json::ThreeState<&SafeFolderDefaults::Stream>("stream"),
      json::ThreeState<&SafeFolderDefaults::Proxmox>("proxmox"),
      json::ThreeState<&SafeFolderDefaults::AVD>("avd"),
      json::ThreeState<&SafeFolderDefaults::Windows365>("windows365"),
  };
  return t;
}

}  // namespace kiv::clients::profile
