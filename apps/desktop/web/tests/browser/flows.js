// Steps of the live flows that several test files take through the page.

// The four form steps, up to the press of "Create account".
export async function submitAccount(page, username) {
  await page.getByRole('heading', { name: 'Welcome' }).waitFor();
  await page.getByRole('button', { name: 'Create a new account' }).click();
  await page.getByLabel('Email or username').fill(username);
  await page.getByLabel('Password').fill('correct horse battery');
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByRole('button', { name: 'Create my identity' }).click();
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByLabel('Device passphrase').fill('device passphrase');
  await page.getByLabel('Confirm passphrase').fill('device passphrase');
  await page.getByRole('button', { name: 'Create account' }).click();
}

export async function createAccount(p, username) {
  const { page } = p;
  await submitAccount(page, username);
  await page.getByRole('heading', { name: 'Your recovery key' }).waitFor({ timeout: 60000 });
  const code = await page.getByLabel('Recovery key').innerText();
  await page.getByRole('button', { name: "I've saved it" }).click();
  await page.getByLabel("I understand, and I've stored my recovery key somewhere safe.").check();
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByRole('button', { name: 'Open Morvex' }).click();
  await page.getByRole('heading', { name: /^Good / }).waitFor();
  return code;
}
