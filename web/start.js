// Starts the page: joined last, so every file's top-level definitions and
// registrations exist before boot() runs.
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => boot());
else boot();
