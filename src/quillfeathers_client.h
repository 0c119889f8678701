// quillfeathers_client: under construction.
#pragma once
