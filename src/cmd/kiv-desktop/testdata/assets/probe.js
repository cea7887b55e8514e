// The test page's check of what the page handler filled in: the platform, and a connection
// policy naming the terminal attach server's loopback origin. Green when both hold, blue when
// not; the page starts red, so a page that never ran this stays red.
document.addEventListener("DOMContentLoaded", () => {
  const platform = document.querySelector('meta[name="kiv-platform"]').content;
  const policy = document.querySelector('meta[http-equiv="Content-Security-Policy"]').content;
  const ok = platform === "windows" && /^connect-src ws:\/\/127\.0\.0\.1:[0-9]+$/.test(policy);
  document.body.style.background = ok ? "#12ab34" : "#0000c0";
});
