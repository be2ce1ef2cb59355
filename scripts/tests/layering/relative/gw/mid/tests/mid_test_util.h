/*
 * Declares mid() so tests can call it through this local helper header.
 */
#pragma once
int mid();
