// A file dropped on the window reaches the page as the shell's drop event,
// never as a navigation to the file.
window.addEventListener('dragover', (e) => e.preventDefault());
window.addEventListener('drop', (e) => e.preventDefault());
