import { startPage } from './main.js';

startPage();
