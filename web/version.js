// Product name, version and web address of this build.
export const APP_NAME = 'Karvelo';
export const APP_VERSION = '0.9.43';
export const SITE_URL = 'https://karvelo.app/';
