// The access token an AI request carries: the account part plugs in its backend client's session
// reader, so that whoever sends a request needs no sign-in machinery.
type SessionReader = () => Promise<string | null | undefined>;
let readAccessToken: SessionReader = async () => null;

/** The account part of the store plugs in its backend client's session reader here. */
export function setAccessTokenReader(reader: SessionReader): void {
  readAccessToken = reader;
}

export async function backendAccessToken(): Promise<string> {
  try {
    const token = await readAccessToken();
    return typeof token === 'string' && token !== '' ? token : 'guest';
  } catch {
    return 'guest';
  }
}
