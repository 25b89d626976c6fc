// Each test file runs its own Qt Test class; the one main runs them all.
#pragma once

int RunCommandsTests(int argc, char** argv);
int RunViewTests(int argc, char** argv);
int RunFormTests(int argc, char** argv);
int RunEndToEndTests(int argc, char** argv);
