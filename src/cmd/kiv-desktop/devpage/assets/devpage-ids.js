// The method numbers of the desktop commands the developer page sends (the desktop-connect v3
// catalogue's, and the SSH form's direct terminal binding); kiv-desktop's tests hold them to the
// program's catalogue.
export const IDS = {
  'desktop.bootstrap': 3271753729,
  'desktop.snapshot': 3271753730,
  'desktop.intent.prepare': 3271753734,
  'native.interaction.request': 3271753739,
  'library.sshProfile.save': 3271753737,
  'sessions.connect': 3271753742,
  'terminal.attach': 3271753985,
};
