/*
 * Declares low(), the one function this public header exposes under the low/ prefix.
 */
#pragma once
int low();
