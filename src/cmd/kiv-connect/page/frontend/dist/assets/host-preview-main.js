// Loaded by host-preview.html: the shell's page runtime gives the call transport.
import * as runtime from '/dravo/runtime.js';
import { startHostPreview } from './host-preview.js';

startHostPreview(window, { runtime });
