// The mobile-device operations of the page runtime, as this desktop platform answers them: none
// does anything, those that answer a text answer the empty text, and secure storage fails
// "secure storage is not supported on this platform".
#pragma once

#include <string>
#include <tuple>

#include "base/error/error.h"

namespace kiv::shell::application {

class MobileManager {
 public:
  virtual ~MobileManager() = default;
  virtual std::string AppInfoJSON() = 0;
  virtual void BiometricAuthenticate(const std::string& reason) = 0;
  virtual void CapturePhoto() = 0;
  virtual void CaptureVideo() = 0;
  virtual void GetLocation() = 0;
  virtual void Haptic(const std::string& style) = 0;
  virtual std::string NetworkJSON() = 0;
  virtual void OpenURL(const std::string& url) = 0;
  virtual std::string PowerJSON() = 0;
  virtual std::string SafeAreaJSON() = 0;
  virtual Status SecureDelete(const std::string& key) = 0;
  // The value, whether one was found, and the error.
  virtual std::tuple<std::string, bool, Status> SecureGet(const std::string& key) = 0;
  virtual Status SecureSet(const std::string& key, const std::string& value) = 0;
  virtual void SetKeepAwake(bool on) = 0;
  virtual void SetKeyboardWatch(bool on) = 0;
  virtual void SetMotion(bool on) = 0;
  virtual void SetOrientation(const std::string& orientation) = 0;
  virtual void SetProximity(bool on) = 0;
  virtual void SetScreenProtect(bool on) = 0;
  virtual void SetStatusBar(const std::string& style) = 0;
  virtual void SetTorch(bool on) = 0;
  virtual void Share(const std::string& text) = 0;
  virtual void Speak(const std::string& text) = 0;
  virtual void StopSpeak() = 0;
  virtual std::string StorageJSON() = 0;
  virtual std::string StoragePath() = 0;
};

// "secure storage is not supported on this platform".
const Error& ErrSecureStorageUnsupported();

class mobileStub final : public MobileManager {
 public:
  std::string AppInfoJSON() override { return ""; }
  void BiometricAuthenticate(const std::string&) override {}
  void CapturePhoto() override {}
  void CaptureVideo() override {}
  void GetLocation() override {}
  void Haptic(const std::string&) override {}
  std::string NetworkJSON() override { return ""; }
  void OpenURL(const std::string&) override {}
  std::string PowerJSON() override { return ""; }
  std::string SafeAreaJSON() override { return ""; }
  Status SecureDelete(const std::string&) override { return Fail(ErrSecureStorageUnsupported()); }
  std::tuple<std::string, bool, Status> SecureGet(const std::string&) override { return {"", false, Fail(ErrSecureStorageUnsupported())}; }
  Status SecureSet(const std::string&, const std::string&) override { return Fail(ErrSecureStorageUnsupported()); }
  void SetKeepAwake(bool) override {}
  void SetKeyboardWatch(bool) override {}
  void SetMotion(bool) override {}
  void SetOrientation(const std::string&) override {}
  void SetProximity(bool) override {}
  void SetScreenProtect(bool) override {}
  void SetStatusBar(const std::string&) override {}
  void SetTorch(bool) override {}
  void Share(const std::string&) override {}
  void Speak(const std::string&) override {}
  void StopSpeak() override {}
  std::string StorageJSON() override { return ""; }
  std::string StoragePath() override { return ""; }
};

// The process's mobile manager: the stub, on this platform.
MobileManager& Mobile();

}  // namespace kiv::shell::application
